#include "supervision/DiagnosticReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <regex>
#include <set>
#include <string_view>

#include <QDateTime>
#include <QSysInfo>
#include <QUuid>

#include "common/JsonMember.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "common/WriteAll.h"
#include "platform/bundle/MainBundle.h"
#include "platform/defaults/UserDefaults.h"
#include "supervision/FolderWriteFailure.h"
#include "supervision/RuntimeLogSummary.h"
#include "supervision/SupervisionLog.h"

namespace vessik {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kProtocol = "vessik.connector-diagnostic.v1";
constexpr std::string_view kPrivacy =
    "No credentials, pairing codes, conversation text, private file paths or QUIB archives. Product module names and "
    "line numbers only.";
constexpr std::string_view kLifecycleProtocol = "vessik.mac-upgrade-lifecycle.v1";
constexpr std::string_view kSnapshotProtocol = "vessik.connector-runtime-diagnostic.v1";
constexpr std::size_t kUpgradeStringMaximum = 100;
constexpr std::size_t kApplicationVersionMaximum = 80;
constexpr int64_t kVerifiedFilesMaximum = 100'000;

const std::set<std::string_view> kUpdateCodes = {
    "UPDATE_RELEASE_INVALID",
    "UPDATE_URL_REJECTED",
    "UPDATE_PACKAGE_IDENTITY_INVALID",
    "UPDATE_NOTES_INVALID",
    "UPDATE_FEED_TOO_LARGE",
    "UPDATE_FEED_UNSIGNED",
    "UPDATE_SIGNATURE_INVALID",
    "UPDATE_FEED_INVALID",
    "UPDATE_PLATFORM_UNAVAILABLE",
    "UPDATE_ROLLBACK_REJECTED",
    "UPDATE_REDIRECT_REJECTED",
    "UPDATE_HTTP_FAILED",
    "UPDATE_NETWORK_TIMEOUT",
    "UPDATE_NETWORK_FAILED",
    "UPDATE_CACHE_UNSAFE",
    "UPDATE_ARTIFACT_MISMATCH",
    "UPDATE_ARTIFACT_SIZE_MISMATCH",
    "UPDATE_DOWNLOAD_FAILED",
    "UPDATE_MAC_SIGNATURE_REJECTED",
    "UPDATE_FEED_CHANGED",
    "UPDATE_PENDING_INVALID",
    "UPDATE_INSUFFICIENT_SPACE",
    "UPDATE_UNAVAILABLE",
};
const std::set<std::string_view> kApplicationUpdateCodes = {
    "UPDATE_HELPER_UNAVAILABLE",
    "UPDATE_PENDING_INVALID",
    "UPDATE_INSTALLER_OPEN_FAILED",
    "UPDATE_NOTIFICATION_UNAVAILABLE",
};
const std::set<std::string_view> kFrontendStates = {
    "idle", "checking", "downloading", "verifying", "waiting", "ready", "installer", "available", "current", "failed",
};
const std::set<std::string_view> kUpdateStates = {"current", "available", "ready", "failed"};
const std::set<std::string_view> kStartupCodes = {
    "PEER_PACKAGE_IDENTITY_INVALID",
    "PEER_PACKAGE_NOT_IPV6_DIRECT",
    "PEER_PACKAGE_FILE_INVALID",
    "PEER_PACKAGE_SHA256_MISMATCH",
    "PEER_PACKAGE_ENTRY_MISSING",
    "PEER_PACKAGE_RELAY_ENTRY_MISSING",
    "PEER_PACKAGE_ICE_ENTRY_MISSING",
    "PEER_PACKAGE_ICE_NATIVE_MISSING",
    "PEER_PACKAGE_MANIFEST_UNAVAILABLE",
    "PEER_EXISTING_IDENTITY_INVALID",
    "ERR_MODULE_NOT_FOUND",
    "ERR_DLOPEN_FAILED",
    "EACCES",
    "EPERM",
    "ENOENT",
};
const std::set<std::string_view> kLaunchPhases = {"spawn", "running", "exited", "spawn_failed"};

const std::regex& tokenPattern() {
    static const std::regex pattern("^[A-Za-z0-9_.-]+$");
    return pattern;
}
const std::regex& runtimeVersionPattern() {
    static const std::regex pattern("^[0-9]+\\.[0-9]+\\.[0-9]+$");
    return pattern;
}
const std::regex& applicationVersionPattern() {
    static const std::regex pattern("^[0-9]+(?:[.][0-9A-Za-z-]+)*$");
    return pattern;
}

bool matches(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

// Only a whole top-level object or array counts as JSON here.
std::optional<Json> parseContainer(std::string_view bytes) {
    try {
        Json value = json::parse(bytes);
        if (value.is_object() || value.is_array()) return value;
    } catch (const json::JsonError&) {}
    return std::nullopt;
}

std::optional<Json> parseObject(std::string_view bytes) {
    auto value = parseContainer(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool positiveInteger(const Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() > 0;
    if (value.is_number_integer()) return value.get<int64_t>() > 0;
    return false;
}

bool finiteNotNegative(const Json& value) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && number >= 0;
}

std::optional<std::string> lastNonEmptyLine(const std::string& text) {
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) last = text.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

std::string isoSeconds(TimePoint now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

Json toSorted(const nlohmann::ordered_json& value) { return Json::parse(value.dump()); }

// {"reasonCode", "atMs"} when the code is in `codes` and the time is a finite number not below 0.
std::optional<Json> failureRecord(const Json& record, const std::set<std::string_view>& codes) {
    if (!record.is_object()) return std::nullopt;
    const Json* code = json::member(record, "reasonCode");
    const Json* at = json::member(record, "atMs");
    if (!code || !code->is_string() || !codes.contains(code->get<std::string>())) return std::nullopt;
    if (!at || !finiteNotNegative(*at)) return std::nullopt;
    return Json{{"reasonCode", *code}, {"atMs", *at}};
}

Json selfUpdate(const std::string& directory, const DiagnosticReport::Surroundings& surroundings) {
    Json result{{"available", false}};
    const auto tail = RuntimeLogSummary::diagnosticTail(directory + "/connector-updates-v1/diagnostic.json",
                                                        DiagnosticReport::kTailMaximum);
    if (const auto record = tail ? parseObject(*tail) : std::nullopt) {
        result["available"] = true;
        if (const Json* state = json::member(*record, "state");
            state && state->is_string() && kUpdateStates.contains(state->get<std::string>())) {
            result["state"] = *state;
        }
        for (const char* key : {"build", "highestBuild", "checkedAtMs", "cleanupRemoved", "cleanupPending"}) {
            if (const Json* value = json::member(*record, key); value && finiteNotNegative(*value)) result[key] = *value;
        }
        if (const Json* code = json::member(*record, "reasonCode");
            code && code->is_string() && kUpdateCodes.contains(code->get<std::string>())) {
            result["reasonCode"] = *code;
        }
        if (const Json* failure = json::member(*record, "lastFailure")) {
            if (auto admitted = failureRecord(*failure, kUpdateCodes)) result["lastFailure"] = std::move(*admitted);
        }
    }
    if (surroundings.userDefault) {
        if (const auto frontend = surroundings.userDefault("connector.update.frontend");
            frontend && frontend->is_object()) {
            const Json* state = json::member(*frontend, "state");
            const Json* at = json::member(*frontend, "atMs");
            if (state && state->is_string() && kFrontendStates.contains(state->get<std::string>()) && at &&
                finiteNotNegative(*at)) {
                result["lastFrontendObservation"] = Json{{"state", *state}, {"atMs", *at}};
            }
        }
        if (const auto failure = surroundings.userDefault("connector.update.lastUIFailure")) {
            if (auto admitted = failureRecord(*failure, kApplicationUpdateCodes)) {
                result["uiLastFailure"] = std::move(*admitted);
            }
        }
    }
    return result;
}

Json desktopSoftware(const std::string& applicationsFolder) {
    Json list = Json::array();
    for (const char* name : {"Codex", "ChatGPT"}) {
        const auto bundle = MainBundle::at(applicationsFolder + "/" + name + ".app");
        if (!bundle) continue;
        Json entry{{"product", name}};
        for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
            const auto version = bundle->infoString(key);
            if (version && matches(*version, applicationVersionPattern()) &&
                version->size() <= kApplicationVersionMaximum) {
                entry[key] = *version;
            }
        }
        list.push_back(std::move(entry));
    }
    return list;
}

Json currentLaunch(const DiagnosticReport::Launch& launch, const std::string& log) {
    Json result{{"scope", "this_ui_spawn_attempt"},
                {"phase", kLaunchPhases.contains(launch.phase) ? launch.phase : std::string("unknown")}};
    if (std::isfinite(launch.startedAtMs)) result["startedAtMs"] = launch.startedAtMs;
    if (launch.exitStatus) result["exitStatus"] = *launch.exitStatus;
    if (launch.signaled) result["signaled"] = *launch.signaled;
    if (launch.spawnError) result["spawnErrorNumber"] = *launch.spawnError;
    if (launch.logOffset) {
        if (const auto bytes =
                RuntimeLogSummary::diagnosticTail(log, DiagnosticReport::kTailMaximum, launch.logOffset)) {
            result["sampledBytes"] = bytes->size();
            result["errorCodeCounts"] = RuntimeLogSummary::diagnosticLogCodes(*bytes);
            result["productFailureSites"] =
                RuntimeLogSummary::toJson(RuntimeLogSummary::diagnosticFailureSites(*bytes));
        }
    }
    return result;
}

std::optional<Json> backendStatus(const std::string& path, TimePoint now) {
    const auto tail = RuntimeLogSummary::diagnosticTail(path, DiagnosticReport::kTailMaximum);
    const auto status = tail ? parseObject(*tail) : std::nullopt;
    if (!status) return std::nullopt;
    Json result = Json::object();
    if (const Json* version = json::member(*status, "runtimeVersion");
        version && version->is_string() && matches(version->get<std::string>(), runtimeVersionPattern())) {
        result["runtimeVersion"] = *version;
    }
    if (const Json* running = json::member(*status, "listenerRunning"); running && running->is_boolean()) {
        result["listenerRunning"] = *running;
    }
    if (const Json* until = json::member(*status, "validUntilMs"); until && until->is_number()) {
        result["fresh"] = static_cast<double>(milliseconds(now)) < until->get<double>();
    }
    if (const Json* pid = json::member(*status, "pid"); pid && positiveInteger(*pid)) result["pid"] = *pid;
    return result;
}

// The port's listeners are exactly the runtime that the fresh status file names.
bool listenerIsCurrentRuntime(const Json& status, const std::optional<RuntimeScripts::PortConflict>& port) {
    const Json* fresh = json::member(status, "fresh");
    const Json* running = json::member(status, "listenerRunning");
    const Json* pid = json::member(status, "pid");
    const auto isTrue = [](const Json* value) { return value && value->is_boolean() && value->get<bool>(); };
    if (!isTrue(fresh) || !isTrue(running) || !pid || !port || port->owners.empty()) {
        return false;
    }
    const int64_t expected =
        pid->is_number_unsigned() && pid->get<uint64_t>() > uint64_t(INT64_MAX) ? -1 : pid->get<int64_t>();
    return std::all_of(port->owners.begin(), port->owners.end(),
                       [&](const RuntimeScripts::PortOwner& owner) { return owner.pid == expected; });
}

Json logSummary(const std::string& log) {
    const auto tail = RuntimeLogSummary::diagnosticTail(log, DiagnosticReport::kTailMaximum);
    if (!tail) return Json{{"available", false}};
    return Json{{"available", true},
                {"scope", "tail_may_include_previous_launches"},
                {"sampledBytes", tail->size()},
                {"maximumLines", 500},
                {"errorCodeCounts", RuntimeLogSummary::diagnosticLogCodes(*tail)}};
}

std::optional<Json> lifecycleRecord(const std::optional<std::string>& lifecycle) {
    const auto record = lifecycle ? parseObject(*lifecycle) : std::nullopt;
    if (!record) return std::nullopt;
    const Json* protocol = json::member(*record, "protocol");
    if (!protocol || !protocol->is_string() || protocol->get<std::string>() != kLifecycleProtocol) return std::nullopt;
    return record;
}

std::optional<std::string> encode(const Json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

DiagnosticReport::Surroundings DiagnosticReport::Surroundings::current() {
    Surroundings surroundings;
    surroundings.now = std::chrono::system_clock::now();
    surroundings.system = QSysInfo::prettyProductName().toStdString();
    struct utsname name{};
    surroundings.architecture = ::uname(&name) == 0 ? name.machine : "unknown";
    surroundings.userDefault = [](const std::string& key) { return UserDefaults::standard().value(key); };
    return surroundings;
}

Json DiagnosticReport::upgradeFields(const std::optional<std::string>& probeText) {
    Json result{{"available", false}};
    const auto line = probeText ? lastNonEmptyLine(*probeText) : std::nullopt;
    const auto answer = line ? parseObject(*line) : std::nullopt;
    if (!answer) return result;
    result["available"] = true;
    for (const char* key : {"targetVersion", "nativeState", "probeReason", "statusVersion", "reason"}) {
        const Json* value = json::member(*answer, key);
        if (!value || !value->is_string()) continue;
        const auto& text = value->get_ref<const std::string&>();
        if (text.size() <= kUpgradeStringMaximum && matches(text, tokenPattern())) result[key] = text;
    }
    for (const char* key :
         {"forceAvailable", "tasksActive", "statusFresh", "listenerRunning", "runtimeMatchesRequestedBundle"}) {
        if (const Json* value = json::member(*answer, key); value && value->is_boolean()) result[key] = *value;
    }
    for (const char* key : {"ownerPid", "nodePid", "statusPid"}) {
        if (const Json* value = json::member(*answer, key); value && positiveInteger(*value)) result[key] = *value;
    }
    return result;
}

Json DiagnosticReport::diagnosticStartupFields(const std::optional<std::string>& startup) {
    const auto answer = startup && startup->size() <= kStartupMaximum ? parseObject(*startup) : std::nullopt;
    if (!answer) return Json{{"available", false}};
    std::vector<std::string> given;
    if (const Json* blockers = json::member(*answer, "blockers"); blockers && blockers->is_array()) {
        const bool allStrings =
            std::all_of(blockers->begin(), blockers->end(), [](const Json& item) { return item.is_string(); });
        if (allStrings) {
            for (const auto& item : *blockers) given.push_back(item.get<std::string>());
        }
    }
    std::set<std::string> known;
    bool unclassified = false;
    for (const auto& blocker : given) {
        if (kStartupCodes.contains(blocker)) {
            known.insert(blocker);
        } else {
            unclassified = true;
        }
    }
    const Json* ready = json::member(*answer, "readyToStage");
    const bool readyToStage = ready && ready->is_boolean() && ready->get<bool>();
    if (!unclassified && known.empty() && ready && ready->is_boolean() && !readyToStage) unclassified = true;
    Json list = Json::array();
    for (const auto& code : known) list.push_back(code);
    if (unclassified) list.push_back("STARTUP_CHECK_UNCLASSIFIED");
    Json result{{"available", true},
                {"readOnly", true},
                {"requirePublicIPv6", false},
                {"ready", readyToStage && list.empty()},
                {"blockers", list}};
    if (const Json* package = json::member(*answer, "package"); package && package->is_object()) {
        const Json* version = json::member(*package, "version");
        if (version && version->is_string() && matches(version->get<std::string>(), runtimeVersionPattern())) {
            result["runtimeVersion"] = *version;
            const Json* files = json::member(*package, "verifiedFiles");
            if (files && files->is_number_integer() &&
                (files->is_number_unsigned()
                     ? files->get<uint64_t>() <= uint64_t(kVerifiedFilesMaximum)
                     : files->get<int64_t>() >= 0 && files->get<int64_t>() <= kVerifiedFilesMaximum)) {
                result["verifiedFiles"] = *files;
            }
        }
    }
    return result;
}

std::string DiagnosticReport::diagnosticReport(const Inputs& inputs, const Surroundings& surroundings) {
    const std::string peer = inputs.directory + "/peer-direct-v1";
    const std::string log = peer + "/runtime.log";
    Json report{{"protocol", kProtocol},
                {"product", "Vessik Connector"},
                {"build", inputs.build},
                {"generatedAt", isoSeconds(surroundings.now)},
                {"system", surroundings.system},
                {"architecture", surroundings.architecture},
                {"privacy", kPrivacy}};
    report["upgrade"] = upgradeFields(inputs.probeText);
    report["selfUpdate"] = selfUpdate(inputs.directory, surroundings);
    report["portOccupancy"] = toSorted(RuntimeScripts::publicPortDiagnostic(inputs.port));
    report["startupReadiness"] = diagnosticStartupFields(inputs.startup);
    report["installationDiagnostics"] =
        lifecycleRecord(inputs.lifecycle)
            .value_or(Json{{"available", false}, {"reasonCode", "INSTALLER_DIAGNOSTIC_NOT_RECORDED"}});
    Json snapshot{{"available", false}, {"state", "not_recorded"}};
    if (const auto record = inputs.running ? parseObject(*inputs.running) : std::nullopt) {
        const Json* protocol = json::member(*record, "protocol");
        const Json* available = json::member(*record, "available");
        const bool tagged = protocol && protocol->is_string() && protocol->get<std::string>() == kSnapshotProtocol;
        if (tagged || (available && available->is_boolean() && !available->get<bool>())) snapshot = *record;
    }
    report["runtimeDiagnostics"] = std::move(snapshot);
    report["desktopSoftware"] = desktopSoftware(surroundings.applicationsFolder);
    if (inputs.launch) report["currentLaunch"] = currentLaunch(*inputs.launch, log);
    if (inputs.stateFolders) {
        // Named by its role: the report carries no private path.
        Json folders{{"writable", !inputs.stateFolders->unwritable}};
        if (inputs.stateFolders->unwritable) {
            folders["folder"] = *inputs.stateFolders->unwritable;
            folders["errorCode"] = FolderWriteFailure::errorName(inputs.stateFolders->error);
        }
        report["stateFolders"] = std::move(folders);
    }
    if (const auto status = backendStatus(peer + "/desktop/status.json", surroundings.now)) {
        if (listenerIsCurrentRuntime(*status, inputs.port)) {
            report["portOccupancy"]["classification"] = "current_runtime_listener";
            report["portOccupancy"]["cleanupSuggested"] = false;
        }
        report["backendStatus"] = *status;
    } else {
        report["backendStatus"] = Json{{"available", false}};
    }
    report["logSummary"] = logSummary(log);
    return encode(report, 2).value_or(std::string(kEncodingFailed));
}

std::optional<std::string> DiagnosticReport::withInstallation(const std::string& report,
                                                              const std::map<std::string, std::string>& installation) {
    Json object = parseObject(report).value_or(Json::object());
    object["installation"] = installation;
    return encode(object, 2);
}

std::optional<std::string> DiagnosticReport::copiedText(const std::optional<std::string>& probeText,
                                                        const std::optional<RuntimeScripts::PortConflict>& port,
                                                        const std::optional<std::string>& lifecycle) {
    Json upgrade = upgradeFields(probeText);
    Json text{{"installationDiagnostics", lifecycleRecord(lifecycle).value_or(Json())},
              {"portOccupancy", toSorted(RuntimeScripts::publicPortDiagnostic(port))},
              {"upgrade", upgrade["available"].get<bool>() ? std::move(upgrade) : Json()}};
    return encode(text, -1);
}

std::string DiagnosticReport::fileName(TimePoint now) {
    const QString stamp = QDateTime::fromMSecsSinceEpoch(milliseconds(now)).toString("yyyyMMdd-HHmmss");
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
    return ("vessik-connector-diagnostics-" + stamp + "-" + unique + ".txt").toStdString();
}

Result<std::string, DiagnosticReport::SaveFailure> DiagnosticReport::saveDiagnostic(const std::string& bytes,
                                                                                    const std::string& folder,
                                                                                    const std::string& name) {
    if (bytes.empty() || bytes.size() > kFileMaximum) return Failure(SaveFailure{true, 0});
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Failure(SaveFailure{false, errno});
    const UniqueFd file(
        ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Failure(SaveFailure{false, errno});
    // The mode asked for may have been narrowed by the umask, never widened; make it exact.
    if (writeAll(file.get(), bytes) && ::fchmod(file.get(), 0600) == 0 && ::fsync(file.get()) == 0)
        return folder + "/" + name;
    const int error = errno;
    // Half a report is no report: the file was made here, so it goes again.
    ::unlinkat(directory.get(), name.c_str(), 0);
    qCWarning(lcSupervision) << "the diagnostic report could not be written whole, errno" << error;
    return Failure(SaveFailure{false, error});
}

int DiagnosticReport::makeDownloadsFolder(const std::string& folder) {
    // A dangling link or any other entry under that name is not replaced: mkdir fails on it.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        qCInfo(lcSupervision) << "made the user's Downloads folder";
        return 0;
    }
    return errno == EEXIST ? 0 : errno;
}

}  // namespace vessik
