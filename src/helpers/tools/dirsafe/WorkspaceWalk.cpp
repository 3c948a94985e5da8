#include "helpers/tools/dirsafe/WorkspaceWalk.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace vessik::dirsafe {
namespace {

constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking so a FIFO cannot hold the open; no controlling terminal from a terminal device.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool isDotComponent(const char* name, std::size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

UniqueFd openRoot(const char* root) { return UniqueFd(::open(root, kSearchFlags)); }

bool isPinnedRoot(int rootFd, uint64_t device, uint64_t inode) {
    struct stat status{};
    if (::fstat(rootFd, &status) != 0) return false;
    return S_ISDIR(status.st_mode) && static_cast<uint64_t>(status.st_dev) == device &&
           static_cast<uint64_t>(status.st_ino) == inode;
}

Result<UniqueFd, WalkFailure> walk(UniqueFd root, const char* relativePath) {
    UniqueFd current = std::move(root);
    // The path was checked to be at most 4,095 bytes, so every component fits.
    char name[4096];
    const char* rest = relativePath;
    for (;;) {
        const char* slash = std::strchr(rest, '/');
        const std::size_t length = slash ? static_cast<std::size_t>(slash - rest) : std::strlen(rest);
        if (isDotComponent(rest, length)) return Failure(WalkFailure{true, 0});
        std::memcpy(name, rest, length);
        name[length] = '\0';

        UniqueFd next(::openat(current.get(), name, slash ? kSearchFlags : kFileFlags));
        const int error = errno;
        current.reset();
        if (!next) return Failure(WalkFailure{false, error});
        current = std::move(next);
        if (!slash) return current;
        rest = slash + 1;
    }
}

}  // namespace vessik::dirsafe
