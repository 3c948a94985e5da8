#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "platform/proc/ProcFs.h"

// The runtime as handoffscope finds it: the lock owner, the node below it and what each of
// the node's children is, judged on one snapshot of the user's processes.
namespace vessik::handoffscope {

// Answers printed instead of the full answer.
enum class ShortAnswer {
    absent,
    lockOwnerUnverified,
    ownerArgumentsUnverified,
    nodeExecutableUnverified,
    nodeArgumentsUnverified,
    unverified
};
std::string shortAnswerText(ShortAnswer answer);

struct JobCandidate {
    proc::ProcessIdentity runner;
    std::string jobId;
};

struct Inspection {
    proc::ProcessSnapshot owner;
    proc::ProcessSnapshot node;
    std::string runtimeRoot;   // from the owner's executable path
    std::string argumentRoot;  // from the owner's argument zero
    std::string stateDirectory;
    bool ownerSigned = false;
    bool nodeSigned = false;

    bool tasksActive = false;
    bool unverifiedActivity = false;
    bool terminalActivity = false;
    std::string reason;  // the last finding while tasks are active
    int retainedJobs = 0;
    int idleShells = 0;
    std::vector<JobCandidate> candidates;
    std::optional<proc::ProcessIdentity> screenHelper;
    std::optional<std::string> interactiveProgram;

    bool isSigned() const { return ownerSigned && nodeSigned; }
    bool blocked() const { return !isSigned() || unverifiedActivity || !candidates.empty(); }
    bool interruptibleTerminalTasks() const { return terminalActivity && !blocked(); }
    bool forceAvailable() const { return !tasksActive && retainedJobs == 0 && !screenHelper; }
    std::string state() const { return !isSigned() ? "unverified" : tasksActive ? "busy" : "idle"; }
    std::string answerReason() const;
};

// Signed validly, not ad hoc, by this program's own team, under one of the identifiers.
bool signedComponent(const proc::ProcessIdentity& identity, const std::vector<std::string>& identifiers);

// Two paths name the same file: equal strings, or both absolute and the same device and inode,
// the same real path, or equal once "/private" is taken off one.
bool sameArgument(const std::string& left, const std::string& right);

// The processes of this user that count, in process-list order; nullopt when the list is
// empty, unreadable or too long.
std::optional<std::vector<proc::ProcessSnapshot>> snapshotProcesses(const proc::ProcFs& procfs);

struct LockFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Verifies a job runner for handoff against the barrier; true when it may be retained.
using JobVerifier = std::function<bool(const Inspection&, const JobCandidate&)>;

Result<Inspection, ShortAnswer> inspect(const proc::ProcFs& procfs, const std::vector<proc::ProcessSnapshot>& processes,
                                        const LockFile& lock, bool forced, const JobVerifier* verifyJob);

// The process holds the file open.
bool holdsFile(const proc::ProcFs& procfs, pid_t pid, const LockFile& lock);

}  // namespace vessik::handoffscope
