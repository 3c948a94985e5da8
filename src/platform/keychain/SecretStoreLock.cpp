#include "platform/keychain/SecretStoreLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/FileLock.h"

namespace vessik::keychain {

std::optional<SecretStoreLock> SecretStoreLock::acquire() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (!folder || folder[0] != '/') return std::nullopt;
    return acquireIn(folder);
}

std::optional<SecretStoreLock> SecretStoreLock::acquireIn(const std::string& folder) {
    const std::string path = folder + "/" + kFileName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return std::nullopt;
    // Another user's file, or one others may open, could hold us off forever.
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1) {
        return std::nullopt;
    }
    if (lockExclusive(fd.get())) return std::nullopt;
    return SecretStoreLock(std::move(fd));
}

}  // namespace vessik::keychain
