/*
 * Turns the bytes and JSON of a job handoff into checked values, and compares them with what the
 * caller knows about the job. A barrier has to pass parseBarrier first, because selectJobEntry
 * indexes its job list without looking at it again. The selected entry is then what sourceMatches
 * holds against the request and task bytes, while isExactProcess holds a recorded process against
 * a live one. JSON parse errors are caught here and become a Reason or false.
 */
#include "helpers/guards/jobsentry/JobFiles.h"

#include "common/Sha256.h"
#include "common/Unicode.h"

namespace vessik::jobsentry {
namespace {

using json::Json;

// Counted in UTF-16 units, not bytes: a character outside the basic plane counts as 2 units
// although it takes 4 bytes in UTF-8.
constexpr std::size_t kMaxAppDeviceIdUnits = 512;

// A missing key and a value of another type both give false, so callers may use get_ref on the
// member straight after a true answer.
bool isString(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool isObject(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_object();
}

bool isNumber(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number();
}

// Equal members of two objects: both present and equal as JSON values.
bool sameMember(const Json& left, const Json& right, const char* key) {
    const auto a = left.find(key);
    const auto b = right.find(key);
    return a != left.end() && b != right.end() && *a == *b;
}

}  // namespace

// Upper-case digits are refused, so one id has one spelling and can be compared as plain text.
bool isCanonicalJobId(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The match is exact and case-sensitive; verifyJobProcess turns the empty result into a usage
// refusal.
std::optional<std::string> taskFileName(std::string_view language) {
    if (language == "python") return "task.py";
    if (language == "node") return "task.mjs";
    if (language == "shell") return "task.sh";
    return std::nullopt;
}

// Only a missing "workspaceLayout" falls back to "dorvo". A member that is present but null, a
// number or another layout name is refused, so an unknown layout is not mistaken for the old
// folder.
Result<std::string, Reason> scopeFolder(const Json* request) {
    if (!request || !request->is_object() || !request->contains("workspaceLayout")) return std::string("dorvo");
    const Json& layout = (*request)["workspaceLayout"];
    if (!layout.is_string() || layout.get_ref<const std::string&>() != "app_v1") {
        return Failure{Reason::handoffScopeUnverified};
    }
    const auto app = request->find("appDeviceId");
    if (app == request->end() || !app->is_string()) return Failure{Reason::handoffScopeUnverified};
    const auto& appDeviceId = app->get_ref<const std::string&>();
    if (appDeviceId.empty() || unicode::utf16Length(appDeviceId) > kMaxAppDeviceIdUnits) {
        return Failure{Reason::handoffScopeUnverified};
    }
    // Hashing gives a fixed 64-digit folder name, so slashes or dots in the device id cannot alter
    // the path.
    return "apps/" + Sha256::hex(appDeviceId);
}

Result<Json, Reason> parseBarrier(std::string_view bytes, uid_t realUid) {
    Json barrier;
    try {
        barrier = json::parseObject(bytes);
    } catch (const json::JsonError&) {
        return Failure{Reason::handoffInvalid};
    }
    const auto protocol = barrier.find("protocol");
    if (protocol == barrier.end() || !protocol->is_string() ||
        protocol->get_ref<const std::string&>() != kBarrierProtocol) {
        return Failure{Reason::handoffInvalid};
    }
    const auto uid = barrier.find("uid");
    // The comparison is numeric, so 501 and 501.0 both match user 501 while 501.5 does not; a
    // double holds every 32-bit uid exactly.
    if (uid == barrier.end() || !uid->is_number() || uid->get<double>() != static_cast<double>(realUid)) {
        return Failure{Reason::handoffInvalid};
    }
    const auto jobs = barrier.find("jobs");
    if (jobs == barrier.end() || !jobs->is_array() || !isString(barrier, "runtimeRoot")) {
        return Failure{Reason::handoffInvalid};
    }
    return barrier;
}

// Expects a barrier that parseBarrier accepted. The loop runs on after a match, since a later
// duplicate of the id or a later element that is no object must still refuse the whole barrier.
Result<Json, Reason> selectJobEntry(const Json& barrier, std::string_view jobId) {
    const Json* selected = nullptr;
    for (const Json& element : barrier["jobs"]) {
        if (!element.is_object()) return Failure{Reason::handoffInvalid};
        const auto id = element.find("jobId");
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != jobId) continue;
        if (selected) return Failure{Reason::handoffConflict};
        selected = &element;
    }
    // Tested after the loop, so an id listed twice reports handoffConflict even when it is not
    // canonical.
    if (!isCanonicalJobId(jobId) || !selected) return Failure{Reason::handoffInvalid};
    const Json& entry = *selected;
    // The order matters: "runner" must be known to be an object before its "pid" is looked up.
    if (!isString(entry, "workspace") || !isString(entry, "language") || !isObject(entry, "runner") ||
        !isObject(entry, "task") || !isNumber(entry["runner"], "pid") || !isString(entry, "appDeviceId") ||
        !isString(entry, "hostDeviceId")) {
        return Failure{Reason::handoffInvalid};
    }
    return entry;
}

bool sourceMatches(const Json& entry, std::string_view jobId, const std::optional<std::string>& requestBytes,
                   const std::optional<std::string>& taskBytes) {
    // An absent optional means there are no bytes to compare; an empty task file is still a value
    // and goes through the digest check.
    if (!requestBytes || !taskBytes) return false;
    if (!isString(entry, "requestSHA256") || !isString(entry, "taskSHA256")) return false;
    if (Sha256::hex(*requestBytes) != entry["requestSHA256"].get_ref<const std::string&>()) return false;
    if (Sha256::hex(*taskBytes) != entry["taskSHA256"].get_ref<const std::string&>()) return false;
    Json request;
    try {
        request = json::parseObject(*requestBytes);
    } catch (const json::JsonError&) {
        return false;
    }
    if (!isString(request, "protocol") || request["protocol"].get_ref<const std::string&>() != kRequestProtocol) {
        return false;
    }
    if (!isString(request, "jobId") || request["jobId"].get_ref<const std::string&>() != jobId) return false;
    // A member missing on both sides does not count as equal. This matters for "fingerprint",
    // which selectJobEntry does not require.
    for (const char* key : {"hostDeviceId", "appDeviceId", "workspace", "language", "fingerprint"}) {
        if (!sameMember(request, entry, key)) return false;
    }
    return isString(request, "code") && request["code"].get_ref<const std::string&>() == *taskBytes;
}

// The pid alone is not enough because the system reuses pids: a record of pid 4120 started at 900
// s and 250000 µs does not match a later pid 4120 started at 950 s.
bool isExactProcess(const Json& record, const proc::ProcessIdentity& identity) {
    if (!record.is_object() || !isNumber(record, "pid") || !isNumber(record, "startedSec") ||
        !isNumber(record, "startedUsec")) {
        return false;
    }
    return record["pid"].get<double>() == static_cast<double>(identity.pid) &&
           record["startedSec"].get<double>() == static_cast<double>(identity.startSeconds) &&
           record["startedUsec"].get<double>() == static_cast<double>(identity.startMicroseconds);
}

// Works on the text alone: "/a/b//" gives "/a/b/peer-direct-v1", and "/" gives "/peer-direct-v1"
// without a doubled slash.
std::string barrierFolderOf(const std::string& stateDirectory) {
    std::string folder = stateDirectory;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder == "/" ? "/peer-direct-v1" : folder + "/peer-direct-v1";
}

}  // namespace vessik::jobsentry
