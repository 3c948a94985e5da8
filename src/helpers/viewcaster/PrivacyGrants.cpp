#include "helpers/viewcaster/PrivacyGrants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/JsonLine.h"
#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"
#include "common/StrictJson.h"

namespace vessik {

namespace {

constexpr std::size_t kMaxRecordBytes = 4096;
constexpr const char* kScreenKey = "screenRecording";
constexpr const char* kInputKey = "inputControl";

std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    const passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return std::string(entry->pw_dir) + "/.config";
    return {};
}

std::optional<PrivacyGrants::Record> readRecord() {
    const std::string path = PrivacyGrants::recordPath();
    if (path.empty()) return std::nullopt;
    PrivateFileRules rules;
    rules.forbiddenModeBits = 022;
    const auto text = readPrivateFile(path, kMaxRecordBytes, rules);
    if (!text) return std::nullopt;
    return PrivacyGrants::decode(*text);
}

}  // namespace

std::string PrivacyGrants::recordPath() {
    const std::string folder = configFolder();
    return folder.empty() ? std::string() : folder + "/vessik/viewcaster-permissions.json";
}

std::optional<PrivacyGrants::Record> PrivacyGrants::decode(std::string_view text) {
    try {
        const auto object = json::parseObject(text);
        return Record{json::optionalBool(object, kScreenKey), json::optionalBool(object, kInputKey)};
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

std::string PrivacyGrants::encode(const Record& record) {
    JsonLine line;
    if (record.screenRecording) line.add(kScreenKey, *record.screenRecording);
    if (record.inputControl) line.add(kInputKey, *record.inputControl);
    return line.text();
}

bool PrivacyGrants::granted(Permission permission) {
    const auto record = readRecord();
    if (!record) return false;
    const auto& value = permission == Permission::screenRecording ? record->screenRecording : record->inputControl;
    return value.value_or(false);
}

bool PrivacyGrants::screenRecording() { return granted(Permission::screenRecording); }
bool PrivacyGrants::inputControl() { return granted(Permission::inputControl); }

std::error_code PrivacyGrants::record(Permission permission, bool granted) {
    const std::string path = recordPath();
    if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (const auto error = makePrivateFolders(parentFolder(path))) return error;
    Record record = readRecord().value_or(Record{});
    (permission == Permission::screenRecording ? record.screenRecording : record.inputControl) = granted;
    return writeFileAtomically(path, encode(record), 0600);
}

}  // namespace vessik
