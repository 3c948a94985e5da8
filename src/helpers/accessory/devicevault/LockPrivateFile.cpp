#include "helpers/accessory/devicevault/LockPrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/FileLock.h"

namespace vessik::devicevault {

std::optional<UniqueFd> lockPrivateFile(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > kMaximumLockPath) return std::nullopt;
    const std::string name(path);
    // O_NONBLOCK: a FIFO planted at the path would otherwise hold the open until a reader came.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return std::nullopt;
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        status.st_nlink != 1 || (status.st_mode & 07777) != 0600)
        return std::nullopt;
    if (lockExclusive(fd.get())) return std::nullopt;
    return fd;
}

}  // namespace vessik::devicevault
