#include "common/FileLock.h"

#include <sys/file.h>

#include <cerrno>

namespace vessik {

namespace {

int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::error_code flockError(int fd, int operation) {
    if (flockRetrying(fd, operation) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace

bool tryLockExclusive(int fd) { return flockRetrying(fd, LOCK_EX | LOCK_NB) == 0; }

std::error_code lockExclusive(int fd) { return flockError(fd, LOCK_EX); }

std::error_code lockShared(int fd) { return flockError(fd, LOCK_SH); }

std::error_code unlock(int fd) { return flockError(fd, LOCK_UN); }

}  // namespace vessik
