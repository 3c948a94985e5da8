/*
 * Runs one step of the update script as a child process and reduces whatever happens to a single
 * result value. The two folders are judged first, then the child runs under limits on time and
 * output. Its ending is tested in a fixed order: not started, lock busy, too much output,
 * unreadable answer, unknown state, abnormal end. Only an answer that passes all of these goes
 * back as the script gave it.
 */
#include "updates/UpdateScriptRunner.h"

#include <sys/stat.h>

#include <cerrno>

#include <QLoggingCategory>

#include "common/ChildProcess.h"
#include "common/PrivateFolder.h"
#include "common/StrictJson.h"
#include "common/Sysexits.h"
#include "updates/UpdatesLog.h"

namespace vessik {

namespace {

constexpr const char* kCacheUnsafe = "UPDATE_CACHE_UNSAFE";
constexpr const char* kCheckBusy = "UPDATE_CHECK_BUSY";
constexpr const char* kHelperUnavailable = "UPDATE_HELPER_UNAVAILABLE";
// What solotoken alone prints when another holder has the lock; the script's own exit 73 is
// no sign of a busy lock.
constexpr std::string_view kLockHeldLine = "PEER_RUNTIME_ALREADY_RUNNING\n";

// Creates a missing folder (one level, 0700), then judges the item itself: a directory of the
// real user without a forbidden bit. A folder that fails is never repaired.
bool folderIsSafe(const std::string& path, mode_t forbidden) {
    // stat follows links, so a dangling link also reports ENOENT; mkdir then fails on the existing
    // name and the folder is refused.
    struct stat followed{};
    if (::stat(path.c_str(), &followed) != 0) {
        if (errno != ENOENT) return false;
        if (::mkdir(path.c_str(), 0700) != 0) return false;
    }
    const auto checked = checkPrivatePath(path, {.forbiddenModeBits = forbidden, .requireDirectory = true});
    if (!checked) qCWarning(updatesLog) << "update folder refused:" << describe(checked.error().check);
    return checked.ok();
}

}  // namespace

std::string updateScriptLauncher(const std::string& resources) {
    return resources + "/runtime/connector/native/solotoken";
}

// The order matters: the lock file comes first, then the program to run under it, then the script
// with its options. A download from build 41 to 42 ends in "--current-build 41 --action download
// --target-build 42".
std::vector<std::string> updateScriptArguments(const UpdateStep& step) {
    std::vector<std::string> arguments = {step.directory + "/operation.lock",
                                          step.resources + "/runtime/node",
                                          step.resources + "/AutoUpdate/connector-update.mjs",
                                          "--state",
                                          step.directory,
                                          "--current-build",
                                          std::to_string(step.current),
                                          "--action",
                                          step.action};
    if (step.target) {
        arguments.push_back("--target-build");
        arguments.push_back(std::to_string(*step.target));
    }
    return arguments;
}

ConnectorUpdateResult runUpdateScript(const UpdateStep& step, const UpdateScriptLimits& limits) {
    // The state directory may be readable by others but not writable, while the update folder
    // inside it must be closed to them: mode 0755 passes 022 and fails 077. The outer folder goes
    // first because only one level is created at a time.
    if (!folderIsSafe(step.directory, 022) || !folderIsSafe(step.directory + "/" + kUpdateFolder, 077))
        return ConnectorUpdateResult::failed(kCacheUnsafe);

    ChildRequest request;
    request.program = updateScriptLauncher(step.resources);
    request.arguments = updateScriptArguments(step);
    request.outputCap = limits.outputCap;
    // Kept only to tell solotoken's busy answer from the script's own exit 73.
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    // The cap is exactly the length of the busy line, so a longer text that merely begins with it
    // shows up as an overflow.
    request.errorCap = kLockHeldLine.size();
    request.timeout = limits.watchdog;
    request.grace = limits.grace;
    const ChildResult run = runChild(request);

    if (run.ending == ChildResult::Ending::notStarted) {
        qCWarning(updatesLog) << "update script not started, errno" << run.startErrno;
        return ConnectorUpdateResult::failed(kHelperUnavailable);
    }
    // A timeout is only logged here; the tests below still decide the result. A complete "failed"
    // answer written before the end is kept, while a "ready" from a killed run is not.
    if (run.timedOut) qCWarning(updatesLog) << "update step" << step.action.c_str() << "ended by the watchdog";
    // This has to come before decoding: a busy lock leaves the output empty, which would otherwise
    // count as an unreadable answer and give "failed" instead of "waiting".
    if (run.exitedWith(kExitCantCreat) && run.output.empty() && !run.errorOverflowed && run.error == kLockHeldLine)
        return ConnectorUpdateResult::waiting(kCheckBusy);
    // An answer over the cap is refused without a look at its content, since what was kept of it
    // may be cut short.
    if (run.outputOverflowed || run.output.size() > limits.outputCap) {
        qCWarning(updatesLog) << "update script answer exceeds" << limits.outputCap << "bytes";
        return ConnectorUpdateResult::failed(kHelperUnavailable);
    }
    ConnectorUpdateResult result;
    try {
        result = decodeUpdateResult(run.output);
    } catch (const json::JsonError& error) {
        qCWarning(updatesLog) << "update script answer unreadable:" << error.what();
        return ConnectorUpdateResult::failed(kHelperUnavailable);
    }
    const auto& state = result.state;
    // "waiting" is missing from the accepted states because it is made only here, for a busy lock;
    // from the script it counts as unknown.
    if (state != "current" && state != "available" && state != "ready" && state != "failed") {
        qCWarning(updatesLog) << "update script answered an unknown state";
        return ConnectorUpdateResult::failed(kHelperUnavailable);
    }
    // A "failed" answer may come with a nonzero exit status, so that its reason code still reaches
    // the caller. Every other state needs exit 0.
    if (!run.exitedWith(0) && state != "failed") {
        qCWarning(updatesLog) << "update script ended abnormally" << run.exitStatus << run.signal;
        return ConnectorUpdateResult::failed(kHelperUnavailable);
    }
    return result;
}

}  // namespace vessik
