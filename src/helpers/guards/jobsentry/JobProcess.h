#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/Result.h"
#include "helpers/guards/jobsentry/Refusal.h"
#include "platform/proc/ProcFs.h"

namespace vessik::jobsentry {

// The runner-contract digests fixed at build time: the runner script alone, or a second runner
// version together with the workspace module it was built with. Empty digests accept nothing.
struct RunnerContract {
    std::string runnerDigest;
    std::string secondRunnerDigest;
    std::string workspaceDigest;

    static RunnerContract ofThisBuild();
};

// The processes this program looks at, judged as the real user sees them.
class ProcessJudge {
public:
    explicit ProcessJudge(const proc::ProcFs& procfs);

    // pid above 1, readable, of the real user (real and effective), not a zombie.
    std::optional<proc::ProcessSnapshot> info(pid_t pid) const;
    // Signed validly, not ad hoc, by this program's own team, as `node` (bare or prefixed).
    bool signedAsNode(const proc::ProcessIdentity& identity) const;
    const proc::ProcFs& procfs() const { return m_procfs; }

private:
    const proc::ProcFs& m_procfs;
    mutable std::optional<std::string> m_ownTeam;  // read once from our own running signature
};

struct JobProcessQuestion {
    pid_t runner = 0;
    pid_t parent = 0;  // 0 or 1: the parent is not checked
    std::string runtimeRoot;
    std::string jobDirectory;
    std::string taskDirectory;
    std::string language;
};

struct VerifiedJob {
    proc::ProcessSnapshot runner;
    proc::ProcessSnapshot task;
};

// The runner and its task process are exactly a detached job of this runtime root.
Result<VerifiedJob, Refusal> verifyJobProcess(const ProcessJudge& judge, const RunnerContract& contract,
                                              const JobProcessQuestion& question);

}  // namespace vessik::jobsentry
