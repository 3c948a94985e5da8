#include "supervision/LegacyService.h"

#include <cerrno>
#include <memory>

#include "common/ChildProcess.h"
#include "common/Unicode.h"

namespace vessik {

namespace {

// Keeps memory bounded; only the first 240 characters are ever shown.
constexpr std::size_t kMaintenanceOutputCap = 64 << 10;

std::string scriptPath(const std::string& runtime) { return runtime + "/connector/peer-migrate-legacy.mjs"; }

}  // namespace

LegacyService::ProbeResult LegacyService::probe(const std::string& systemctl, std::chrono::milliseconds timeout) {
    ChildRequest request;
    request.program = systemctl;
    request.arguments = {"--user", "--quiet", "is-active", std::string(kLabel) + ".service"};
    request.timeout = timeout;
    request.grace = std::chrono::milliseconds(500);
    request.outputCap = 4096;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) {
        if (result.startErrno == ENOENT) return {Probe::notLoaded, 0};
        return {Probe::failed, result.startErrno};
    }
    if (result.timedOut) return {Probe::failed, ETIMEDOUT};
    return {result.exitedWith(0) ? Probe::loaded : Probe::notLoaded, 0};
}

LegacyService::Outcome LegacyService::migrate(const std::string& runtime) {
    ChildRequest request;
    request.program = runtime + "/node";
    request.arguments = {scriptPath(runtime), "--confirmed-maintenance"};
    request.outputCap = kMaintenanceOutputCap;
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.errorCap = kMaintenanceOutputCap;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) return {2, kLaunchFailed};
    std::string output = result.output + result.error;
    if (!unicode::isValidUtf8(output)) output.clear();
    const int status = result.ending == ChildResult::Ending::exited ? result.exitStatus : 128 + result.signal;
    return {status, std::move(output)};
}

int LegacyService::restore(const std::string& runtime) {
    ChildRequest request;
    request.program = runtime + "/node";
    request.arguments = {scriptPath(runtime), "--confirmed-restore"};
    request.outputCap = 0;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) return 2;
    return result.ending == ChildResult::Ending::exited ? result.exitStatus : 128 + result.signal;
}

std::string LegacyService::firstCharacters(const std::string& text, std::size_t count) {
    return unicode::firstGraphemes(text, count);
}

}  // namespace vessik
