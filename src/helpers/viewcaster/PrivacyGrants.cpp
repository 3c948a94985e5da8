#include "helpers/viewcaster/PrivacyGrants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/PrivateFile.h"
#include "common/StrictJson.h"

namespace vessik {

namespace {

constexpr std::size_t kMaxRecordBytes = 4096;

std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    const passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return std::string(entry->pw_dir) + "/.config";
    return {};
}

bool granted(const char* key) {
    const std::string path = PrivacyGrants::recordPath();
    if (path.empty()) return false;
    PrivateFileRules rules;
    rules.forbiddenModeBits = 022;
    const auto text = readPrivateFile(path, kMaxRecordBytes, rules);
    if (!text) return false;
    try {
        const auto record = json::parseObject(*text);
        return json::optionalBool(record, key).value_or(false);
    } catch (const json::JsonError&) {
        return false;
    }
}

}  // namespace

std::string PrivacyGrants::recordPath() {
    const std::string folder = configFolder();
    return folder.empty() ? std::string() : folder + "/vessik/viewcaster-permissions.json";
}

bool PrivacyGrants::screenRecording() { return granted("screenRecording"); }
bool PrivacyGrants::inputControl() { return granted("inputControl"); }

}  // namespace vessik
