#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

// A fake but really signed runtime tree for the guard tests: a bundle path with solotoken,
// handoffscope, jobsentry, ttyshuttle and a screen-helper stand-in in "connector/native", the
// fake node as "node", the real job runner script, and a state directory with its lock.
namespace vessik::test {

struct TreeOptions {
    bool signedNode = true;   // false: an unsigned impostor at the runtime's node path
    bool signedOwner = true;  // false: an unsigned copy of solotoken
};

struct JobFiles {
    std::string id;
    std::string directory;  // state/computer-jobs-v1/<id>
    std::string taskDirectory;
    std::string taskFile;
    std::string request;  // the request's bytes
    std::string task;     // the task file's bytes
};

class RuntimeTree {
public:
    explicit RuntimeTree(TreeOptions options = {});

    std::string root() const { return m_root; }  // .../Contents/Resources/runtime
    std::string native(const std::string& name) const { return m_root + "/connector/native/" + name; }
    std::string state() const { return m_home.path() + "/state"; }
    std::string lock() const { return state() + "/peer-direct-v1/runtime.lock"; }
    std::string workspace() const { return m_home.path() + "/workspace"; }
    std::string barrier() const { return state() + "/peer-direct-v1/computer-job-handoff.json"; }
    const TempDir& home() const { return m_home; }

    // A shell job: its request, task file and the fake runner's plan ("good" or a fault).
    JobFiles addJob(const std::string& runnerVariant = "good", const std::string& id = "");

private:
    TempDir m_home;
    std::string m_root;
};

// solotoken holding the tree's lock with the fake node below it, started as the host does.
class FakeRuntime {
public:
    // `command` replaces the node and its script; such a runtime is ready once it has a child.
    FakeRuntime(const RuntimeTree& tree, const std::vector<std::string>& plan,
                const std::vector<std::string>& command = {}, const std::vector<int>& keepOpen = {});
    ~FakeRuntime();

    pid_t ownerPid() const { return m_process->pid(); }
    proc::ProcessIdentity owner() const;
    pid_t nodePid() const;
    proc::ProcessIdentity node() const;
    // Pids of the children the plan started, by kind ("viewcaster", "terminal", "job", "stray").
    std::vector<pid_t> children(const std::string& kind) const;
    // Has the node run "jobsentry --release <barrier>"; returns "<exit> <answer line>".
    std::string release(const std::string& barrier);
    SpawnedProcess& process() { return *m_process; }

private:
    std::unique_ptr<SpawnedProcess> m_process;
    std::multimap<std::string, pid_t> m_children;
    // The node and the plan's children as they started: ended, with all below them, at the end.
    std::vector<proc::ProcessIdentity> m_tops;
};

// The barrier the runtime writes for these jobs: fresh, frozen, issued by `node`.
std::string barrierText(
    const RuntimeTree& tree, const proc::ProcessIdentity& node,
    const std::vector<std::pair<JobFiles, std::pair<proc::ProcessIdentity, proc::ProcessIdentity>>>& jobs,
    double issuedAtMs);

std::string identityRecord(const proc::ProcessIdentity& identity);
double nowMs();
// Waits until the pid has exactly one living child and returns it.
std::optional<pid_t> onlyChild(pid_t pid);
// The signing tool over the test CA: identifier, team key "team" or "second-team".
void signFile(const std::string& path, const std::string& identifier, const std::string& key = "team");

}  // namespace vessik::test
