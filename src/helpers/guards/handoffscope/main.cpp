// handoffscope: may the running peer runtime be stopped for an upgrade, and if so, stop it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/JsonLine.h"
#include "common/Sysexits.h"
#include "common/UniqueFd.h"
#include "helpers/guards/handoffscope/Inspection.h"
#include "helpers/guards/handoffscope/JobCheck.h"
#include "helpers/guards/handoffscope/Request.h"
#include "helpers/guards/handoffscope/Stop.h"

using namespace vessik;
using namespace vessik::handoffscope;

namespace {

constexpr std::size_t kMaxPath = 1024;
constexpr unsigned kBarrierAlarmSeconds = 5;

// The barrier's lock, held shared for the whole run so that no release interleaves.
UniqueFd lockBarrierShared(const std::string& barrier) {
    const std::string path = barrier + ".lock";
    if (path.size() >= kMaxPath) return UniqueFd();
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0 || st.st_nlink != 1) {
        return UniqueFd();
    }
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) return UniqueFd();
    }
    return fd;
}

enum class LockState { held, absent, untrusted };

LockState probeRuntimeLock(LockFile& lock) {
    UniqueFd fd(::open(lock.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno == ENOENT ? LockState::absent : LockState::untrusted;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return LockState::untrusted;
    }
    lock.device = st.st_dev;
    lock.inode = st.st_ino;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return LockState::held;
        if (errno != EINTR) return LockState::untrusted;
    }
    return LockState::absent;  // nobody held it; closing the descriptor lets it go at once
}

std::string fullAnswer(const Inspection& inspection, const Request& request) {
    std::vector<std::string> candidates;
    for (const auto& candidate : inspection.candidates) {
        candidates.push_back(JsonLine()
                                 .add("jobId", candidate.jobId)
                                 .add("runnerPid", static_cast<int64_t>(candidate.runner.pid))
                                 .add("startedSec", candidate.runner.startSeconds)
                                 .add("startedUsec", static_cast<int64_t>(candidate.runner.startMicroseconds))
                                 .text());
    }
    JsonLine line;
    line.add("state", inspection.state())
        .add("forceAvailable", inspection.forceAvailable())
        .add("ownerPid", static_cast<int64_t>(inspection.owner.identity.pid))
        .add("nodePid", static_cast<int64_t>(inspection.node.identity.pid))
        .add("startedSec", inspection.owner.identity.startSeconds)
        .add("startedUsec", static_cast<int64_t>(inspection.owner.identity.startMicroseconds))
        .add("nodeStartedSec", inspection.node.identity.startSeconds)
        .add("nodeStartedUsec", static_cast<int64_t>(inspection.node.identity.startMicroseconds))
        .add("shells", static_cast<int64_t>(inspection.idleShells))
        .add("runtimeRoot", inspection.runtimeRoot)
        .add("reason", inspection.answerReason())
        .add("nonTransferableBusy", inspection.terminalActivity)
        .add("interruptibleTerminalTasks", inspection.interruptibleTerminalTasks())
        .add("independentJobsRetained", static_cast<int64_t>(inspection.retainedJobs))
        .addRaw("independentCandidates", JsonLine::array(candidates));
    if (inspection.interactiveProgram) line.add("interactiveProgram", *inspection.interactiveProgram);
    line.add("tasksActive", inspection.tasksActive)
        .add("stopRequested", request.stops())
        .add("forceRequested", request.forced());
    return line.text();
}

}  // namespace

int main(int argc, char** argv) {
    const auto request = Request::parse(argc, argv);
    if (!request) return kExitUsage;  // 64: the caller passed the wrong words

    // The state directory is the lock file's grandparent.
    const auto folder = request->lockPath.rfind('/');
    if (request->lockPath.size() >= kMaxPath || folder == 0 || request->lockPath.rfind('/', folder - 1) == 0) {
        return kExitDataErr;
    }

    UniqueFd barrierLock;
    if (request->barrier) {
        ::alarm(kBarrierAlarmSeconds);  // its default action ends a run that hangs
        barrierLock = lockBarrierShared(*request->barrier);
        if (!barrierLock) return kExitTempFail;
    }

    LockFile lock{request->lockPath};
    switch (probeRuntimeLock(lock)) {
    case LockState::absent:
        return writeLine(STDOUT_FILENO, shortAnswerText(ShortAnswer::absent)) ? kExitOk : kExitOsErr;
    case LockState::untrusted: return kExitDataErr;
    case LockState::held: break;
    }

    const proc::ProcFs procfs;
    const auto processes = snapshotProcesses(procfs);
    if (!processes) return kExitOsErr;

    // A stop without a stop request judges jobs like a plain status.
    const std::string barrier = request->barrier.value_or("");
    const JobVerifier verifier = [&](const Inspection& inspection, const JobCandidate& candidate) {
        return verifyJob(procfs, barrier, inspection, candidate);
    };
    const auto inspection =
        inspect(procfs, *processes, lock, request->forced(), request->barrier ? &verifier : nullptr);
    if (!inspection) return writeLine(STDOUT_FILENO, shortAnswerText(inspection.error())) ? kExitOk : kExitOsErr;

    if (request->stops() && !stopRuntime(procfs, *request, *inspection, lock)) return kExitTempFail;
    writeLine(STDOUT_FILENO, fullAnswer(*inspection, *request));
    return kExitOk;
}
