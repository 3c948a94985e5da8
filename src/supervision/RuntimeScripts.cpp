#include "supervision/RuntimeScripts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/ChildProcess.h"
#include "common/Environment.h"
#include "common/PrivateFile.h"
#include "common/StrictJson.h"
#include "common/Unicode.h"
#include "supervision/SupervisionLog.h"

namespace vessik {

namespace {

using json::Json;

constexpr std::size_t kPackageJsonMax = 1 << 20;

// Startup diagnostic: loads the preflight module named by its first argument.
constexpr const char* kStartupModule = R"(import { pathToFileURL } from 'node:url';
try {
  const preflight = await import(pathToFileURL(process.argv[1]).href);
  const result = await preflight.inspectPeerPreflight({ requireIPv6: false });
  process.stdout.write(JSON.stringify(result) + '\n');
} catch (error) {
  const code = error?.code ? String(error.code) : '';
  process.stdout.write(JSON.stringify({ readyToStage: false, blockers: [code || 'STARTUP_CHECK_UNCLASSIFIED'] }) + '\n');
}
)";

// Runtime diagnostic: loads the snapshot module named by its first argument for the state path.
constexpr const char* kRuntimeModule = R"(import { pathToFileURL } from 'node:url';
try {
  const snapshot = await import(pathToFileURL(process.argv[1]).href);
  const result = await snapshot.readFullRuntimeDiagnostic(process.argv[2]);
  process.stdout.write(JSON.stringify(result) + '\n');
} catch {
  process.stdout.write(JSON.stringify({ available: false, state: 'unavailable', reasonCode: 'RUNTIME_DIAGNOSTIC_UNAVAILABLE' }) + '\n');
}
)";

// Codex's shared-input settings: where Codex keeps its state and its shared server's address.
constexpr const char* kCodexModule = R"(import path from 'node:path';
import { resolveCodexSourceRoots } from './codex-source-roots.mjs';
import { CodexExistingQueueControlV1 } from './codex-existing-queue-control-v1.mjs';
import { codexSharedDesktopWebSocket } from './codex-desktop-endpoints-v1.mjs';
const { codexHome } = resolveCodexSourceRoots();
const control = new CodexExistingQueueControlV1({
  socketPath: path.join(codexHome, 'app-server-control', 'app-server-control.sock'),
  recovery: null,
});
try {
  const endpoint = await control.existingEndpoint();
  const url = codexSharedDesktopWebSocket(endpoint.slice(7));
  process.stdout.write(JSON.stringify({ codexHome, url }) + '\n');
} catch {
  process.exitCode = 1;
} finally {
  await control.close();
}
)";

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct Run {
    std::vector<std::string> arguments;
    std::optional<std::string> workingDirectory;
    std::vector<std::string> additions;  // "KEY=value", replacing inherited entries
    std::chrono::milliseconds timeout;
    std::size_t cap;
    bool requireSuccess;
};

// The script's file name: which script it was, without the private folders around it.
QString roleOf(const Run& run) {
    if (run.arguments.size() == 3 && run.arguments[0] == "--input-type=module") return "codex settings";
    const std::string& script =
        run.arguments.size() > 3 && run.arguments[0] == "--input-type=module" ? run.arguments[3] : run.arguments.at(0);
    return QString::fromStdString(script.substr(script.find_last_of('/') + 1));
}

// The accepted output, or none: not started, over the cap, or (where required) not status 0.
// Unlike a bare SIGTERM, the runner's watchdog kills the whole group after the grace period and
// stops waiting for a grandchild that keeps the pipe open, so no script can hold its caller.
std::optional<std::string> runScript(const RuntimeScripts::Host& host, const std::string& runtime, const Run& run) {
    ChildRequest request;
    request.program = runtime + "/node";
    request.arguments = run.arguments;
    request.workingDirectory = run.workingDirectory;
    if (host.environment || !run.additions.empty()) {
        std::vector<std::string> environment = host.environment ? *host.environment : currentEnvironment();
        for (const auto& addition : run.additions) setEnvironmentEntry(environment, addition);
        request.environment = std::move(environment);
    }
    request.outputCap = run.cap;
    request.errorOutput = ChildRequest::ErrorOutput::discard;
    request.timeout = run.timeout;
    request.grace = host.grace;

    ChildResult result = runChild(request);
    if (result.ending == ChildResult::Ending::notStarted) {
        qCWarning(lcSupervision) << "script" << roleOf(run) << "could not start:" << std::strerror(result.startErrno);
        return std::nullopt;
    }
    if (result.timedOut)
        qCWarning(lcSupervision) << "script" << roleOf(run) << "did not answer in" << run.timeout.count() << "ms";
    if (result.outputOverflowed || result.output.size() > run.cap) {
        qCWarning(lcSupervision) << "script" << roleOf(run) << "answered more than" << run.cap
                                 << "bytes; answer refused";
        return std::nullopt;
    }
    if (run.requireSuccess && !result.exitedWith(0)) {
        qCWarning(lcSupervision) << "script" << roleOf(run)
                                 << "failed:" << (result.ending == ChildResult::Ending::exited ? "status" : "signal")
                                 << (result.ending == ChildResult::Ending::exited ? result.exitStatus : result.signal);
        return std::nullopt;
    }
    return std::move(result.output);
}

std::vector<std::string> upgradeArguments(const std::string& runtime, const std::string& directory,
                                          const std::string& version) {
    return {runtime + "/connector/mac-runtime-upgrade-v1.mjs",
            "--state",
            directory,
            "--target",
            version,
            "--runtime-root",
            runtime,
            "--probe",
            runtime + "/connector/native/handoffscope"};
}

std::optional<std::string> envValue(const std::vector<std::string>& environment, std::string_view key) {
    for (const auto& entry : environment) {
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
            return entry.substr(key.size() + 1);
    }
    return std::nullopt;
}

RuntimeScripts::PortOwner decodeOwner(const Json& value) {
    json::asObject(value, "owners");
    RuntimeScripts::PortOwner owner;
    owner.pid = json::requireInteger<int64_t>(value, "pid");
    owner.port = json::requireInteger<int64_t>(value, "port");
    owner.processName = json::optionalString(value, "processName");
    owner.applicationName = json::optionalString(value, "applicationName");
    owner.canSignal = json::requireBool(value, "canSignal");
    return owner;
}

}  // namespace

RuntimeScripts::UpgradeResult RuntimeScripts::UpgradeResult::decode(std::string_view text) {
    const Json value = json::parseObject(text);
    UpgradeResult result;
    result.action = json::requireString(value, "action");
    result.reason = json::optionalString(value, "reason");
    result.upgraded = json::optionalBool(value, "upgraded");
    result.probeReason = json::optionalString(value, "probeReason");
    result.forced = json::optionalBool(value, "forced");
    result.independentJobsRetained = json::optionalInteger<int64_t>(value, "independentJobsRetained");
    result.interactiveProgram = json::optionalString(value, "interactiveProgram");
    return result;
}

RuntimeScripts::UpgradeResult RuntimeScripts::UpgradeResult::fallback() {
    UpgradeResult result;
    result.action = "wait";
    result.reason = "UPGRADE_CHECK_UNAVAILABLE";
    return result;
}

RuntimeScripts::PortConflict RuntimeScripts::PortConflict::decode(std::string_view text) {
    const Json value = json::parseObject(text);
    PortConflict finding;
    finding.state = json::requireString(value, "state");
    finding.port = json::optionalInteger<int64_t>(value, "port");
    for (const Json& owner : json::asArray(json::require(value, "owners"), "owners"))
        finding.owners.push_back(decodeOwner(owner));
    finding.canClean = json::optionalBool(value, "canClean");
    finding.confirmationToken = json::optionalString(value, "confirmationToken");
    finding.mode = json::optionalString(value, "mode");
    finding.reason = json::optionalString(value, "reason");
    return finding;
}

std::string RuntimeScripts::PortConflict::ownerText() const {
    std::string text;
    for (const auto& owner : owners) {
        if (!text.empty()) text += '\n';
        std::string name = "未知进程";
        if (owner.applicationName && !owner.applicationName->empty()) name = *owner.applicationName;
        else if (owner.processName) name = *owner.processName;
        text += name + " · PID " + std::to_string(owner.pid) + " · TCP " + std::to_string(owner.port);
    }
    return text;
}

std::string RuntimeScripts::PortConflict::explanation(
    const std::function<std::string(std::string_view)>& translate) const {
    std::string text;
    if (reason == "PORT_OCCUPIER_CHANGED_OR_UNVERIFIED") text += translate("占用主体已变化，请重新核对。\n\n");
    const std::string names = ownerText();
    text += names.empty() ? translate("占用进程暂时无法读取。") : names;
    text += "\n\n";
    if (mode == "force") text += translate("正常结束尚未完成。强制结束可能中断这些程序的任务并丢失未保存内容。");
    else text += translate("结束这些进程可能中断其任务并丢失未保存内容。");
    text += translate("只处理这次确认的进程，不删除用户文件、配对、缓存或 QUIB 数据；进程变化后需要重新确认。");
    if (canClean != true)
        text +=
            translate("\n当前无法安全确认进程身份或没有结束它的权限，请在系统监视器核对；不会自动提权或结束其他进程。");
    return text;
}

RuntimeScripts::Host RuntimeScripts::Host::current(std::optional<std::string> build) {
    Host host;
    host.build = std::move(build);
    if (const char* port = std::getenv("VESSIK_PEER_LISTEN_PORT")) host.listenPort = port;
    struct utsname name{};
    if (::uname(&name) == 0) host.platformVersion = std::string(name.sysname) + " " + name.release + " " + name.version;
    return host;
}

std::optional<std::string> RuntimeScripts::targetVersion(const std::string& runtime) {
    const auto bytes = readRegularFile(runtime + "/connector/package.json", kPackageJsonMax);
    if (!bytes) return std::nullopt;
    try {
        const Json value = json::parseObject(*bytes);
        const Json* version = json::optional(value, "version");
        if (!version || !version->is_string()) {
            qCWarning(lcSupervision) << "runtime package has no version";
            return std::nullopt;
        }
        return version->get<std::string>();
    } catch (const json::JsonError& error) {
        qCWarning(lcSupervision) << "runtime package refused:" << error.what();
        return std::nullopt;
    }
}

RuntimeScripts::UpgradeResult RuntimeScripts::upgradeCheck(const Host& host, const std::string& runtimeFolder,
                                                           const std::string& directoryPath, bool confirmedTerminalIdle,
                                                           bool confirmedForce, bool inspectOnly) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const std::string directory = withoutTrailingSlash(directoryPath);
    const auto version = targetVersion(runtime);
    if (!version) return UpgradeResult::fallback();
    Run run{upgradeArguments(runtime, directory, *version), runtime, {}, host.upgradeTimeout, kUpgradeCap, false};
    if (confirmedTerminalIdle) run.arguments.push_back("--confirmed-terminal-idle");
    if (confirmedForce) run.arguments.push_back("--confirmed-force");
    if (inspectOnly) run.arguments.push_back("--inspect-only");
    const auto output = runScript(host, runtime, run);
    if (!output) return UpgradeResult::fallback();
    try {
        return UpgradeResult::decode(*output);
    } catch (const json::JsonError& error) {
        qCWarning(lcSupervision) << "upgrade check answer refused:" << error.what();
        return UpgradeResult::fallback();
    }
}

std::optional<std::string> RuntimeScripts::readUpgradeDiagnostic(const Host& host, const std::string& runtimeFolder,
                                                                 const std::string& directoryPath) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const std::string directory = withoutTrailingSlash(directoryPath);
    const auto version = targetVersion(runtime);
    if (!version) return std::nullopt;
    Run run{upgradeArguments(runtime, directory, *version),
            std::nullopt,
            {},
            host.upgradeDiagnosticTimeout,
            kUpgradeDiagnosticCap,
            false};
    run.arguments.push_back("--diagnose-only");
    const auto output = runScript(host, runtime, run);
    if (!output || !unicode::isValidUtf8(*output)) return std::nullopt;
    return "Vessik Connector " + host.build.value_or("?") + "\n" + host.platformVersion + "\n" + *output;
}

std::optional<RuntimeScripts::PortConflict> RuntimeScripts::readPortRecovery(
    const Host& host, const std::string& runtimeFolder, const std::string& directoryPath,
    const std::optional<PortConflict>& confirmation) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const std::string resources = parentFolder(runtime);
    std::optional<std::string> port = host.listenPort;
    if (!port && host.environment) port = envValue(*host.environment, "VESSIK_PEER_LISTEN_PORT");
    Run run{{resources + "/PortRecovery/port-recovery.mjs", "--port", port.value_or(std::string(kDefaultListenPort)),
             "--state", withoutTrailingSlash(directoryPath), "--probe", resources + "/PortRecovery/sockpeek"},
            std::nullopt,
            {},
            host.portRecoveryTimeout,
            kPortRecoveryCap,
            false};
    if (confirmation && confirmation->confirmationToken) {
        run.arguments.insert(run.arguments.end(), {"--confirmed-token", *confirmation->confirmationToken, "--mode",
                                                   confirmation->mode == "force" ? "force" : "normal"});
    }
    const auto output = runScript(host, runtime, run);
    if (!output) return std::nullopt;
    try {
        return PortConflict::decode(*output);
    } catch (const json::JsonError& error) {
        qCWarning(lcSupervision) << "port recovery answer refused:" << error.what();
        return std::nullopt;
    }
}

std::optional<std::string> RuntimeScripts::readInstallationDiagnostic(const Host& host,
                                                                      const std::string& runtimeFolder,
                                                                      const std::string& directoryPath,
                                                                      bool recordRisk) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const Run run{{parentFolder(runtime) + "/PortRecovery/upgrade-diagnostics.mjs", withoutTrailingSlash(directoryPath),
                   runtime, recordRisk ? "record-risk" : "report", host.build.value_or("0")},
                  std::nullopt,
                  {},
                  host.installationDiagnosticTimeout,
                  kInstallationDiagnosticCap,
                  true};
    return runScript(host, runtime, run);
}

std::optional<std::string> RuntimeScripts::readStartupDiagnostic(const Host& host, const std::string& runtimeFolder,
                                                                 const std::string& directoryPath) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const Run run{{"--input-type=module", "--eval", kStartupModule, runtime + "/connector/peer-preflight.mjs"},
                  runtime,
                  {"VESSIK_STATE_DIR=" + withoutTrailingSlash(directoryPath)},
                  host.startupDiagnosticTimeout,
                  kStartupDiagnosticCap,
                  false};
    return runScript(host, runtime, run);
}

std::optional<std::string> RuntimeScripts::readRuntimeDiagnostic(const Host& host, const std::string& runtimeFolder,
                                                                 const std::string& directoryPath) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const Run run{{"--input-type=module", "--eval", kRuntimeModule,
                   runtime + "/connector/runtime-diagnostic-snapshot-v1.mjs", withoutTrailingSlash(directoryPath)},
                  std::nullopt,
                  {},
                  host.runtimeDiagnosticTimeout,
                  kRuntimeDiagnosticCap,
                  true};
    return runScript(host, runtime, run);
}

std::optional<std::string> RuntimeScripts::readSharedCodexSettings(const Host& host, const std::string& runtimeFolder) {
    const std::string runtime = withoutTrailingSlash(runtimeFolder);
    const Run run{{"--input-type=module", "--eval", kCodexModule},
                  runtime + "/connector",
                  {},
                  host.codexSettingsTimeout,
                  kCodexSettingsCap,
                  true};
    return runScript(host, runtime, run);
}

const char* RuntimeScripts::sharedCodexModule() { return kCodexModule; }

nlohmann::ordered_json RuntimeScripts::publicPortDiagnostic(const std::optional<PortConflict>& finding) {
    nlohmann::ordered_json result;
    if (!finding) {
        result["available"] = false;
        return result;
    }
    result["available"] = true;
    result["state"] = finding->state;
    auto owners = nlohmann::ordered_json::array();
    for (const auto& owner : finding->owners) {
        nlohmann::ordered_json entry;
        entry["pid"] = owner.pid;
        entry["port"] = owner.port;
        entry["processName"] = owner.processName.value_or("unknown");
        entry["applicationName"] = owner.applicationName.value_or("");
        entry["canSignal"] = owner.canSignal;
        owners.push_back(std::move(entry));
    }
    result["owners"] = std::move(owners);
    if (finding->port) result["port"] = *finding->port;
    if (finding->reason) result["reason"] = *finding->reason;
    return result;
}

}  // namespace vessik
