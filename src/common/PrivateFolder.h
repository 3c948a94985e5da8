#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <system_error>

#include "common/Result.h"

// Folders (and the paths on the way to a private file) that only the user may control. The
// owner is always the real user id, the same rule the private files follow.
namespace vessik {

enum class PrivatePathCheck {
    unreadable,    // lstat failed (the path is missing, among others); the refusal's error says why
    wrongType,     // not a directory, or a symbolic link where any other type would do
    foreignOwner,  // owned by another user
    unsafeMode,    // a forbidden permission bit is set
};

const char* describe(PrivatePathCheck check);

struct PathRefusal {
    PrivatePathCheck check;
    std::error_code error;  // set for unreadable only
};

struct PrivatePathRules {
    mode_t forbiddenModeBits = 077;  // 022 where only write bits matter
    bool requireDirectory = true;    // false: any type but a symbolic link
};

// Judges the path itself: a final symbolic link is never followed.
Result<struct stat, PathRefusal> checkPrivatePath(const std::string& path, const PrivatePathRules& rules = {});

// Creates `path` and every missing folder above it with mode 0700 (before the umask); folders
// that exist are left as they are. The first failure but "exists" is returned.
std::error_code makePrivateFolders(const std::string& path);

}  // namespace vessik
