#pragma once

#include <string>
#include <string_view>
#include <vector>

// Environment blocks for child processes, as "KEY=value" entries.
namespace vessik {

// A copy of this process's environment.
std::vector<std::string> currentEnvironment();

// Sets `key` to `value`: every entry of that key is removed and one "key=value" appended.
void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view key, std::string_view value);
// The same for an entry given as "key=value"; an entry without "=" sets the whole text as a
// key with an empty value.
void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view entry);

}  // namespace vessik
