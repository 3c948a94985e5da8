#include "helpers/guards/handoffscope/Stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/JsonLine.h"
#include "common/UniqueFd.h"
#include "common/WriteAll.h"

namespace vessik::handoffscope {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
constexpr int kScreenHelperPolls = 30;
constexpr int kNodePolls = 50;
constexpr std::size_t kMaxOwnerChildren = 31;
constexpr std::size_t kMaxStopPath = 1023;

bool matchesExpected(const proc::ProcessIdentity& identity, const Expected& expected) {
    return identity.pid == expected.pid && identity.startSeconds >= 0 &&
           static_cast<uint64_t>(identity.startSeconds) == expected.startSeconds && identity.startMicroseconds >= 0 &&
           static_cast<uint64_t>(identity.startMicroseconds) == expected.startMicroseconds;
}

// Waits until the process is gone or is another process; false when it is still there.
bool waitGone(const proc::ProcFs& procfs, const proc::ProcessIdentity& identity, int polls) {
    for (int i = 0; i < polls; ++i) {
        if (!procfs.matches(identity)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return !procfs.matches(identity);
}

// The stop request beside the barrier, created exclusively and flushed before any signal.
bool writeStopRequest(const std::string& path, const Inspection& inspection) {
    if (path.size() > kMaxStopPath) return false;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return false;
    const std::string text = JsonLine()
                                 .add("protocol", "vessik.job-handoff-stop.v1")
                                 .add("ownerPid", static_cast<int64_t>(inspection.owner.identity.pid))
                                 .add("nodePid", static_cast<int64_t>(inspection.node.identity.pid))
                                 .text();
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool gracefulStop(const proc::ProcFs& procfs, const Request& request, const Inspection& inspection) {
    std::string stopPath;
    if (request.barrier && request.mode == Request::Mode::stop) {
        stopPath = *request.barrier + ".stop";
        if (!writeStopRequest(stopPath, inspection)) return false;
    }
    if (proc::signalProcess(procfs, inspection.owner.identity, SIGTERM) != 0) {
        // No signal went out: a stop request left behind would keep job admission frozen.
        if (!stopPath.empty()) ::unlink(stopPath.c_str());
        return false;
    }
    if (inspection.screenHelper && procfs.matches(*inspection.screenHelper)) {
        return waitGone(procfs, *inspection.screenHelper, kScreenHelperPolls);
    }
    return true;
}

bool forcedStop(const proc::ProcFs& procfs, const Inspection& inspection, const LockFile& lock) {
    const int killed = proc::signalProcess(procfs, inspection.node.identity, SIGKILL);
    if (killed != 0 && killed != ESRCH) return false;
    if (!waitGone(procfs, inspection.node.identity, kNodePolls)) return false;
    const auto& owner = inspection.owner.identity;
    if (!procfs.matches(owner) || !holdsFile(procfs, owner.pid, lock)) return true;
    const auto children = procfs.children(owner.pid);
    if (children.size() > kMaxOwnerChildren) return false;
    for (const pid_t child : children) {
        const auto snapshot = procfs.snapshot(child);
        if (snapshot && snapshot->effectiveUid == ::getuid()) return false;
    }
    const int result = proc::signalProcess(procfs, owner, SIGKILL);
    return result == 0 || result == ESRCH;
}

}  // namespace

bool stopRuntime(const proc::ProcFs& procfs, const Request& request, const Inspection& inspection,
                 const LockFile& lock) {
    if (!request.stopFlagAccepted) return false;
    if (!request.confirmed() && !inspection.isSigned()) return false;
    if (!matchesExpected(inspection.owner.identity, request.owner)) return false;
    const bool activeConfirmed = request.mode == Request::Mode::stopActiveConfirmed;
    if (activeConfirmed && inspection.blocked()) return false;
    if (inspection.tasksActive && !(activeConfirmed && inspection.interruptibleTerminalTasks())) return false;
    if (request.confirmed() && !matchesExpected(inspection.node.identity, request.node)) return false;

    // Re-read both right before acting on them.
    if (!procfs.matches(inspection.owner.identity) || !holdsFile(procfs, inspection.owner.identity.pid, lock)) {
        return false;
    }
    const auto node = procfs.snapshot(inspection.node.identity.pid);
    if (!node || node->identity != inspection.node.identity || node->parent != inspection.owner.identity.pid) {
        return false;
    }
    return request.forced() ? forcedStop(procfs, inspection, lock) : gracefulStop(procfs, request, inspection);
}

}  // namespace vessik::handoffscope
