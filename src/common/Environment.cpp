#include "common/Environment.h"

#include <algorithm>

extern char** environ;

namespace vessik {

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view key, std::string_view value) {
    std::string prefix(key);
    prefix += '=';
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + std::string(value));
}

void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) return setEnvironmentEntry(environment, entry, {});
    setEnvironmentEntry(environment, entry.substr(0, equals), entry.substr(equals + 1));
}

}  // namespace vessik
