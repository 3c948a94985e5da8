#include "common/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/WriteAll.h"

namespace vessik {

const char* describe(FileCheck check) {
    switch (check) {
    case FileCheck::missing: return "missing";
    case FileCheck::unopenable: return "unopenable";
    case FileCheck::notRegular: return "not a regular file";
    case FileCheck::foreignOwner: return "owned by another user";
    case FileCheck::unsafeMode: return "unsafe permissions";
    case FileCheck::linked: return "more than one link";
    case FileCheck::tooLarge: return "too large";
    case FileCheck::readFailed: return "read failed";
    case FileCheck::changed: return "changed while read";
    }
    return "unknown";
}

FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modified = st.st_mtim;
    identity.changed = st.st_ctim;
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

Result<OpenedFile, FileCheck> openPrivateFile(const std::string& path, const PrivateFileRules& rules) {
    OpenedFile file;
    file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.fd) {
        if (errno == ENOENT || errno == ENOTDIR) return Failure{FileCheck::missing};
        return Failure{FileCheck::unopenable};  // ELOOP: the last component is a symbolic link
    }
    if (::fstat(file.fd.get(), &file.status) != 0) return Failure{FileCheck::unopenable};
    if (const auto broken = judgePrivateFile(file.status, rules)) return Failure{*broken};
    return file;
}

std::optional<FileCheck> judgePrivateFile(const struct stat& status, const PrivateFileRules& rules) {
    if (!S_ISREG(status.st_mode)) return FileCheck::notRegular;
    if (status.st_uid != rules.owner.value_or(::getuid())) return FileCheck::foreignOwner;
    if ((status.st_mode & rules.forbiddenModeBits) != 0) return FileCheck::unsafeMode;
    if (rules.requireSingleLink && status.st_nlink != 1) return FileCheck::linked;
    return std::nullopt;
}

namespace {

// Reads an open file whole; nothing beyond maxBytes+1 bytes is ever read.
Result<std::string, FileCheck> readOpened(int fd, const struct stat& before, std::size_t maxBytes) {
    if (before.st_size > 0 && static_cast<unsigned long long>(before.st_size) > maxBytes)
        return Failure{FileCheck::tooLarge};

    // One byte past the cap tells a file of exactly maxBytes from a larger one.
    const std::size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
    std::string bytes;
    bytes.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(before.st_size) + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() < 4096 ? 4096 : bytes.size() * 2));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Failure{FileCheck::readFailed};
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maxBytes) return Failure{FileCheck::tooLarge};
    bytes.resize(filled);
    return bytes;
}

}  // namespace

Result<std::string, FileCheck> readPrivateFile(const std::string& path, std::size_t maxBytes,
                                               const PrivateFileRules& rules, bool requireUnchanged) {
    auto opened = openPrivateFile(path, rules);
    if (!opened) return Failure{opened.error()};
    const int fd = opened->fd.get();
    const struct stat before = opened->status;
    auto bytes = readOpened(fd, before, maxBytes);
    if (!bytes) return bytes;

    if (requireUnchanged) {
        struct stat after{};
        if (::fstat(fd, &after) != 0) return Failure{FileCheck::readFailed};
        if (!(FileIdentity::of(before) == FileIdentity::of(after))) return Failure{FileCheck::changed};
    }
    return bytes;
}

Result<std::string, FileCheck> readRegularFile(const std::string& path, std::size_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Failure{errno == ENOENT || errno == ENOTDIR ? FileCheck::missing : FileCheck::unopenable};
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) return Failure{FileCheck::unopenable};
    if (!S_ISREG(status.st_mode)) return Failure{FileCheck::notRegular};
    return readOpened(fd.get(), status, maxBytes);
}

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFile() {
        if (!m_kept) ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    std::string m_path;
    bool m_kept = false;
};

}  // namespace

std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string folder = parentFolder(path);
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::make_error_code(std::errc::is_a_directory);

    std::string pattern = (folder == "/" ? std::string() : folder) + "/." + name + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return lastError();
    TemporaryFile temporary(pattern);

    if (::fchmod(fd.get(), mode) != 0) return lastError();
    if (!writeAll(fd.get(), bytes)) return lastError();
    if (::fsync(fd.get()) != 0) return lastError();
    if (::close(fd.release()) != 0) return lastError();
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return lastError();
    temporary.keep();

    // The new name is only durable once the folder itself reaches the disk; a failure here is
    // still reported although `path` already holds the new bytes.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return lastError();
    if (::fsync(directory.get()) != 0) return lastError();
    return {};
}

}  // namespace vessik
