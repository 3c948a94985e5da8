#include "common/PrivateFolder.h"

#include <unistd.h>

#include <cerrno>

namespace vessik {

const char* describe(PrivatePathCheck check) {
    switch (check) {
    case PrivatePathCheck::unreadable: return "attributes cannot be read";
    case PrivatePathCheck::wrongType: return "wrong type";
    case PrivatePathCheck::foreignOwner: return "owned by another user";
    case PrivatePathCheck::unsafeMode: return "unsafe permissions";
    }
    return "unknown";
}

Result<struct stat, PathRefusal> checkPrivatePath(const std::string& path, const PrivatePathRules& rules) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return Failure{PathRefusal{PrivatePathCheck::unreadable, {errno, std::generic_category()}}};
    const bool typeFits = rules.requireDirectory ? S_ISDIR(st.st_mode) : !S_ISLNK(st.st_mode);
    if (!typeFits) return Failure{PathRefusal{PrivatePathCheck::wrongType, {}}};
    if (st.st_uid != ::getuid()) return Failure{PathRefusal{PrivatePathCheck::foreignOwner, {}}};
    if ((st.st_mode & rules.forbiddenModeBits) != 0) return Failure{PathRefusal{PrivatePathCheck::unsafeMode, {}}};
    return st;
}

std::error_code makePrivateFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        if (path[at - 1] == '/') continue;  // "a//b" and a trailing slash name no new folder
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace vessik
