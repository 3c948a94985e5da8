#pragma once

#include <optional>
#include <string>
#include <string_view>

// Files the verifier trusts only when the user alone could have written them.
namespace vessik::jobsentry {

// A regular file of the real user, no group or other bits, one link, unchanged while read
// whole; nullopt otherwise.
std::optional<std::string> privateBytes(const std::string& path);

// A directory (not a symbolic link) of the real user without group or other write bits,
// whose real path resolves.
bool isPrivateDirectory(const std::string& path);

// Equal strings, equal real paths, or equal once "/private" is taken off a "/private/tmp/" path.
bool samePath(const std::string& left, const std::string& right);

// A regular file of the real user or root without group or other write bits whose SHA-256 is
// `expectedHex`. An empty expectation matches nothing.
bool sourceHashMatches(const std::string& path, std::string_view expectedHex);

}  // namespace vessik::jobsentry
