#include "helpers/accessory/assentbox/OwnerConsentRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "common/Encoding.h"
#include "common/UniqueFd.h"

namespace vessik::assentbox {

namespace {

constexpr std::size_t kLongestPath = 4095;
constexpr off_t kLargestRequest = 8192;

using Object = json::Json::object_t;

// The object's key set equals exactly `keys`.
bool hasExactKeys(const Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.count(std::string(key)); });
}

const std::string* stringAt(const Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_string()) return nullptr;
    return &found->second.get_ref<const std::string&>();
}

std::optional<std::string> permissionLabel(std::string_view value) {
    if (value == "device.state.read") return "读取设备状态";
    if (value == "voice.live") return "实时语音";
    if (value == "voice.recording") return "一次性录音及回复队列";
    return std::nullopt;
}

// The labels of a permissions array joined with "、"; "撤销全部" for an empty one.
std::optional<std::string> permissionList(const json::Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::set<std::string> seen;
    std::string list;
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        const auto& text = element.get_ref<const std::string&>();
        const auto label = permissionLabel(text);
        if (!label || !seen.insert(text).second) return std::nullopt;
        if (!list.empty()) list += "、";
        list += *label;
    }
    return list.empty() ? std::string("撤销全部") : list;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv) {
    if (argc != 5) return std::nullopt;
    if (std::string_view(argv[1]) != "--request" || std::string_view(argv[3]) != "--nonce") return std::nullopt;
    if (!fingerprint(argv[4])) return std::nullopt;
    return CommandLine{argv[2], argv[4]};
}

bool validID(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

bool fingerprint(std::string_view text) { return encoding::isLowerHex(text, 64); }

bool uuid(std::string_view text) {
    // The canonical lower-case form is the only spelling that parses back to itself.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

std::optional<Prompt> prompt(const json::Json& request) {
    if (!request.is_object()) return std::nullopt;
    const auto& object = request.get_ref<const Object&>();
    const std::string* action = stringAt(object, "action");
    const std::string* host = stringAt(object, "hostDeviceId");
    const std::string* requester = stringAt(object, "requesterAppDeviceId");
    if (!action || !host || !validID(*host) || !requester || !validID(*requester)) return std::nullopt;

    if (*action == "owner-read") {
        if (!hasExactKeys(object, {"action", "hostDeviceId", "requesterAppDeviceId"})) return std::nullopt;
        return Prompt{
            "允许管理附近的 Dorvo Halk？",
            "已配对应用：" + *requester +
                "\n仅允许此本机应用在 5 分钟内查看设备管理信息。登记、权限修改和撤销仍须另行确认，不授予语音权限。"};
    }
    if (*action == "enroll" || *action == "enroll-voice") {
        if (!hasExactKeys(object, {"action", "hostDeviceId", "requesterAppDeviceId", "halkFingerprint", "operationId"}))
            return std::nullopt;
        const std::string* halk = stringAt(object, "halkFingerprint");
        if (!halk || !fingerprint(*halk)) return std::nullopt;
        const std::string* operation = stringAt(object, "operationId");
        if (!operation || !uuid(*operation)) return std::nullopt;
        if (*action == "enroll")
            return Prompt{"将此 Halk 关联到 Vessik Connector？",
                          "已配对应用：" + *requester + "\n设备证书指纹：" + *halk +
                              "\n\n点击下方“确认”后，Connector 才会向 Halk 发起登记。待 Mac 和实体 Halk "
                              "均显示核对码，再核对同码并在 Halk 上允许。本次不会导出或覆盖原 App 凭据。"};
        return Prompt{
            "配对此 Halk 并使用语音？",
            "当前已配对应用：" + *requester + "\n设备证书指纹：" + *halk +
                "\n\n确认后，在实体 Halk "
                "核对同码并允许配对，即可使用实时语音和按键录音。仅限此应用和此 Halk，不会授权其他应用或访问设备密钥。"};
    }
    if (*action == "access") {
        if (!hasExactKeys(object, {"action", "hostDeviceId", "requesterAppDeviceId", "halkDeviceId", "operationId",
                                   "targetAppDeviceId", "permissions"}))
            return std::nullopt;
        const std::string* halk = stringAt(object, "halkDeviceId");
        if (!halk || !uuid(*halk)) return std::nullopt;
        const std::string* operation = stringAt(object, "operationId");
        if (!operation || !uuid(*operation)) return std::nullopt;
        const std::string* target = stringAt(object, "targetAppDeviceId");
        if (!target || !validID(*target)) return std::nullopt;
        const auto permissions = permissionList(object.at("permissions"));
        if (!permissions) return std::nullopt;
        return Prompt{"确认修改 Halk 设备权限？", "Halk：" + *halk + "\n目标已配对应用：" + *target + "\n权限：" +
                                                      *permissions + "\n不授予其他设备、维护或普通执行权限。"};
    }
    if (*action == "revoke-device") {
        if (!hasExactKeys(object, {"action", "hostDeviceId", "requesterAppDeviceId", "halkDeviceId", "operationId"}))
            return std::nullopt;
        const std::string* halk = stringAt(object, "halkDeviceId");
        if (!halk || !uuid(*halk)) return std::nullopt;
        const std::string* operation = stringAt(object, "operationId");
        if (!operation || !uuid(*operation)) return std::nullopt;
        return Prompt{"撤销此 Halk 的 Connector 关联？",
                      "Halk：" + *halk +
                          "\n将关闭本机当前此设备的语音与访问授权。设备本身的撤权需圆屏确认，原其他设备/"
                          "手机配对不会被删除。"};
    }
    return std::nullopt;
}

std::optional<std::string> safeRequest(const std::string& path, uid_t owner) {
    if (path.empty() || path.front() != '/' || path.size() > kLongestPath) return std::nullopt;
    const auto slash = path.rfind('/');
    if (path.substr(slash + 1) != "request.json") return std::nullopt;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);

    struct stat folder{};
    if (::lstat(parent.c_str(), &folder) != 0) return std::nullopt;
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != owner || (folder.st_mode & 07777) != 0700) return std::nullopt;

    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat file{};
    if (::fstat(fd.get(), &file) != 0) return std::nullopt;
    if (!S_ISREG(file.st_mode) || file.st_uid != owner || file.st_nlink != 1 || (file.st_mode & 07777) != 0600)
        return std::nullopt;
    if (file.st_size < 1 || file.st_size > kLargestRequest) return std::nullopt;

    std::string bytes(static_cast<std::size_t>(file.st_size), '\0');
    ssize_t got = -1;
    do {
        got = ::read(fd.get(), bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return bytes;
}

std::optional<ValidRequest> validateRequest(std::string_view bytes, std::string_view nonce, int64_t nowMs) {
    json::Json top;
    try {
        // A key given twice could show one value in the window and hand another to the caller.
        top = json::parseObjectUniqueKeys(bytes);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    const auto& object = top.get_ref<const Object&>();
    if (!hasExactKeys(object, {"protocol", "requestNonce", "deadlineMs", "request"})) return std::nullopt;
    const std::string* protocol = stringAt(object, "protocol");
    if (!protocol || *protocol != kProtocol) return std::nullopt;
    const std::string* requestNonce = stringAt(object, "requestNonce");
    if (!requestNonce || *requestNonce != nonce) return std::nullopt;

    // An integral number in the signed 64-bit range; 1.5 is refused, 1.0 or 1e3 are integral.
    const json::Json& deadlineValue = object.at("deadlineMs");
    int64_t deadline = 0;
    if (deadlineValue.is_number_integer()) {
        deadline = deadlineValue.get<int64_t>();
    } else if (deadlineValue.is_number_unsigned()) {
        const uint64_t value = deadlineValue.get<uint64_t>();
        if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        deadline = static_cast<int64_t>(value);
    } else if (deadlineValue.is_number_float()) {
        const double value = deadlineValue.get<double>();
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) ||
            value != static_cast<double>(static_cast<int64_t>(value)))
            return std::nullopt;
        deadline = static_cast<int64_t>(value);
    } else {
        return std::nullopt;
    }
    if (!(nowMs < deadline) || deadline - nowMs > kLongestWaitMs) return std::nullopt;

    const json::Json& request = object.at("request");
    if (!request.is_object()) return std::nullopt;
    auto texts = prompt(request);
    if (!texts) return std::nullopt;
    return ValidRequest{deadline, std::move(*texts)};
}

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vessik::assentbox
