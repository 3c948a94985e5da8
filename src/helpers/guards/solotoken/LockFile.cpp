#include "helpers/guards/solotoken/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileLock.h"

namespace vessik::solotoken {

std::optional<LockFile> LockFile::openPrivate(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::getuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0) return std::nullopt;
    return LockFile(std::move(fd));
}

bool LockFile::tryExclusive() { return tryLockExclusive(m_fd.get()); }

}  // namespace vessik::solotoken
