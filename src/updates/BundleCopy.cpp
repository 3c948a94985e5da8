/*
 * Recreates a folder tree entry by entry, through open folder descriptors rather than full paths.
 * The entry point opens both roots and starts a recursive walk, which gives each entry to the
 * handling for its kind: file, symbolic link or folder. Files and folders get their contents first
 * and their metadata last, children before parents. A failure that stops the copy is thrown, and
 * descriptors are closed by their owners as it unwinds.
 */
#include "updates/BundleCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/UniqueFd.h"
#include "common/WriteAll.h"

namespace vessik {
namespace {

// The root is depth 0, so folders 128 levels below it are still walked and the next level throws
// ELOOP. The limit bounds the call stack and the open descriptors, as each level holds three while
// it descends.
constexpr int kMaximumDepth = 128;

// The default argument is evaluated at the call, so errno must still be that of the failed
// operation: put nothing between the two that could change it.
[[noreturn]] void fail(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

UniqueFd openAt(int folder, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return UniqueFd();
    }
}

// Attributes the file system does not offer, or that only a privileged user may set (the
// security and trusted namespaces), are left behind; the seal does not cover them.
bool attributeSkippable(int error) { return error == ENOTSUP || error == EPERM || error == EACCES; }

void copyAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
        if (attributeSkippable(errno)) return;
        fail("list extended attributes");
    }
    // The spare byte keeps the buffer size above zero, because a size of zero would only ask for
    // the length again.
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) fail("list extended attributes");
    std::vector<char> value;
    // Names lie end to end, each closed by a NUL: for "user.a" and "user.bc" the size is 15 and
    // `at` goes 0, 7, 15.
    for (ssize_t at = 0; at < size;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) fail("read an extended attribute");
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length < 0) fail("read an extended attribute");
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0 && !attributeSkippable(errno))
            fail("write an extended attribute");
    }
}

// Mode and times last: a read-only folder can still be filled, and filling does not move the
// times again.
void finish(int from, int to, const struct stat& status) {
    // Attributes are set while the copy still has its owner-writable creation mode; after a mode
    // such as 0444 an ordinary user's attempt would be refused with EACCES and skipped without
    // notice.
    copyAttributes(from, to);
    if (::fchmod(to, status.st_mode & 07777) != 0) fail("set the mode");
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(to, times) != 0) fail("set the times");
}

void copyContents(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail("read a file");
        if (count == 0) return;
        if (!writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) fail("write a file");
    }
}

void copyFile(int fromFolder, int toFolder, const char* name, const struct stat& status) {
    const UniqueFd from = openAt(fromFolder, name, O_RDONLY | O_NONBLOCK);
    if (!from) fail("open a file");
    struct stat opened{};
    if (::fstat(from.get(), &opened) != 0) fail("inspect a file");
    // The walk took `status` by name before this open, so device and inode must match to show it
    // is still the same file.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev)
        fail("a file changed while it was copied", EAGAIN);
    const UniqueFd to = openAt(toFolder, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!to) fail("create a file");
    copyContents(from.get(), to.get());
    finish(from.get(), to.get(), opened);
}

void copyLink(int fromFolder, int toFolder, const char* name, const struct stat& status) {
    // readlinkat neither terminates the text nor reports truncation, so a result that fills the
    // buffer counts as too long; a shorter one leaves room for the NUL.
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(fromFolder, name, target.data(), target.size());
    if (length < 0) fail("read a symbolic link");
    if (static_cast<std::size_t>(length) >= target.size()) fail("read a symbolic link", ENAMETOOLONG);
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlinkat(target.data(), toFolder, name) != 0) fail("create a symbolic link");
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(toFolder, name, times, AT_SYMLINK_NOFOLLOW) != 0) fail("set the times of a link");
}

void copyFolder(int from, int to, int depth) {
    if (depth > kMaximumDepth) fail("folders nested too deeply", ELOOP);
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `from`
    // stays usable for its owner.
    const int listed = ::dup(from);
    if (listed < 0) fail("list a folder");
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(listed), &::closedir);
    if (!folder) {
        ::close(listed);
        fail("list a folder");
    }
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (!entry) {
            if (errno != 0) fail("list a folder");
            return;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat status{};
        if (::fstatat(from, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) fail("inspect an entry");
        if (S_ISREG(status.st_mode)) {
            copyFile(from, to, entry->d_name, status);
        } else if (S_ISLNK(status.st_mode)) {
            copyLink(from, to, entry->d_name, status);
        } else if (S_ISDIR(status.st_mode)) {
            // 0700 lets the folder be filled even when the source's mode is 0500; finish sets that
            // mode after the recursion.
            if (::mkdirat(to, entry->d_name, 0700) != 0) fail("create a folder");
            const UniqueFd child = openAt(from, entry->d_name, O_RDONLY | O_DIRECTORY);
            const UniqueFd copy = openAt(to, entry->d_name, O_RDONLY | O_DIRECTORY);
            if (!child || !copy) fail("open a folder");
            copyFolder(child.get(), copy.get(), depth + 1);
            struct stat opened{};
            if (::fstat(child.get(), &opened) != 0) fail("inspect a folder");
            finish(child.get(), copy.get(), opened);
        } else {
            fail("a bundle holds only folders, files and symbolic links", ENOTSUP);
        }
    }
}

}  // namespace

void copyBundle(const std::string& source, const std::string& destination) {
    const UniqueFd from = openAt(AT_FDCWD, source.c_str(), O_RDONLY | O_DIRECTORY);
    if (!from) fail("open the bundle");
    // An existing destination fails here with EEXIST, so a copy is not merged into older content.
    if (::mkdir(destination.c_str(), 0700) != 0) fail("create the copy");
    const UniqueFd to = openAt(AT_FDCWD, destination.c_str(), O_RDONLY | O_DIRECTORY);
    if (!to) fail("open the copy");
    copyFolder(from.get(), to.get(), 0);
    struct stat status{};
    if (::fstat(from.get(), &status) != 0) fail("inspect the bundle");
    finish(from.get(), to.get(), status);
}

}  // namespace vessik
