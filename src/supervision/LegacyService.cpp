#include "supervision/LegacyService.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "common/ChildProcess.h"
#include "common/Unicode.h"
#include "supervision/SupervisionLog.h"

namespace vessik {

namespace {

constexpr std::size_t kProbeOutputCap = 4096;

std::string scriptPath(const std::string& runtime) { return runtime + "/connector/peer-migrate-legacy.mjs"; }

std::map<std::string_view, std::string_view> properties(std::string_view text) {
    std::map<std::string_view, std::string_view> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        found.try_emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return found;
}

}  // namespace

LegacyService::Probe LegacyService::judge(std::string_view text) {
    const auto found = properties(text);
    const auto value = [&](std::string_view key) -> std::string_view {
        const auto at = found.find(key);
        return at == found.end() ? std::string_view() : at->second;
    };
    const auto load = value("LoadState");
    const auto active = value("ActiveState");
    if (load.empty() || load == "not-found" || active.empty()) return Probe::notLoaded;
    const bool restartPending = value("SubState") == "auto-restart" || active == "activating";
    if ((active == "inactive" || active == "failed") && !restartPending) return Probe::notLoaded;
    return Probe::loaded;
}

LegacyService::ProbeResult LegacyService::probe(const std::string& systemctl, std::chrono::milliseconds timeout) {
    ChildRequest request;
    request.program = systemctl;
    request.arguments = {"--user", "show", std::string(kLabel) + ".service", "-p", "LoadState,ActiveState,SubState"};
    request.timeout = timeout;
    request.grace = std::chrono::milliseconds(500);
    request.outputCap = kProbeOutputCap;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) {
        if (result.startErrno == ENOENT) {
            qCInfo(lcSupervision) << "legacy probe: no service manager tool; taken as not loaded";
            return {Probe::notLoaded, 0};
        }
        qCWarning(lcSupervision) << "legacy probe could not start:" << std::strerror(result.startErrno);
        return {Probe::failed, result.startErrno};
    }
    if (result.timedOut) {
        qCWarning(lcSupervision) << "legacy probe: no answer within" << timeout.count() << "ms";
        return {Probe::timedOut, ETIMEDOUT};
    }
    if (!result.exitedWith(0)) {
        // No user manager to ask (no session bus, say): nothing it runs can be in charge.
        qCInfo(lcSupervision) << "legacy probe: service manager not reachable, status"
                              << (result.ending == ChildResult::Ending::exited ? result.exitStatus
                                                                               : 128 + result.signal)
                              << "; taken as not loaded";
        return {Probe::notLoaded, 0};
    }
    const Probe verdict = result.outputOverflowed ? Probe::notLoaded : judge(result.output);
    qCInfo(lcSupervision).noquote() << "legacy probe:" << QString::fromUtf8(result.output).simplified() << "->"
                                    << (verdict == Probe::loaded ? "loaded" : "not loaded");
    return {verdict, 0};
}

std::string_view LegacyService::utf8Prefix(std::string_view text, std::size_t maximum) {
    if (text.size() <= maximum) return text;
    std::size_t end = maximum;
    // A continuation byte right after the cut means the cut splits a character.
    for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++step) --end;
    return text.substr(0, end);
}

LegacyService::Outcome LegacyService::migrate(const std::string& runtime) {
    ChildRequest request;
    request.program = runtime + "/node";
    request.arguments = {scriptPath(runtime), "--confirmed-maintenance"};
    request.outputCap = kMaintenanceOutputCap;
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.errorCap = kMaintenanceOutputCap;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) {
        qCWarning(lcSupervision) << "maintenance script (migration) could not start:"
                                 << std::strerror(result.startErrno);
        return {2, kLaunchFailed};
    }
    // Each stream and the joined report are cut where a character ends, never inside one.
    std::string output(utf8Prefix(result.output, kMaintenanceOutputCap));
    output += utf8Prefix(result.error, kMaintenanceOutputCap);
    output.resize(utf8Prefix(output, kMaintenanceOutputCap).size());
    if (!unicode::isValidUtf8(output)) {
        qCWarning(lcSupervision) << "maintenance script (migration) printed invalid UTF-8; its report is dropped";
        output.clear();
    }
    const int status = result.ending == ChildResult::Ending::exited ? result.exitStatus : 128 + result.signal;
    qCInfo(lcSupervision) << "maintenance script (migration) ended with status" << status;
    return {status, std::move(output)};
}

int LegacyService::restore(const std::string& runtime) {
    ChildRequest request;
    request.program = runtime + "/node";
    request.arguments = {scriptPath(runtime), "--confirmed-restore"};
    request.outputCap = 0;
    const ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) {
        qCWarning(lcSupervision) << "maintenance script (restore) could not start:" << std::strerror(result.startErrno);
        return 2;
    }
    const int status = result.ending == ChildResult::Ending::exited ? result.exitStatus : 128 + result.signal;
    qCInfo(lcSupervision) << "maintenance script (restore) ended with status" << status;
    return status;
}

std::string LegacyService::firstCharacters(const std::string& text, std::size_t count) {
    return unicode::firstGraphemes(text, count);
}

}  // namespace vessik
