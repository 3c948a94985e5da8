#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "common/Result.h"
#include "common/UniqueFd.h"

namespace vessik::dirsafe {

struct WalkFailure {
    bool dotComponent = false;  // "." or ".." met on the way
    int error = 0;              // errno of the open that failed
};

// Opens the workspace root for searching only, without following a link in its last component.
UniqueFd openRoot(const char* root);

// True when the opened root is a directory with exactly the pinned device and inode numbers.
bool isPinnedRoot(int rootFd, uint64_t device, uint64_t inode);

// Walks `relativePath` one component at a time from the root, never following a symbolic link,
// holding at most two descriptors. Returns the final object opened read-only and non-blocking.
Result<UniqueFd, WalkFailure> walk(UniqueFd root, const char* relativePath);

}  // namespace vessik::dirsafe
