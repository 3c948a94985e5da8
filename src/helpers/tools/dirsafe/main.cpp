// dirsafe: reads one regular file below a pinned workspace directory, never following a link,
// and answers with its size and exactly that many bytes, or one "WORKSPACE_" reason line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/UniqueFd.h"
#include "common/WriteAll.h"
#include "helpers/tools/dirsafe/ReasonLine.h"
#include "helpers/tools/dirsafe/WorkspaceRequest.h"
#include "helpers/tools/dirsafe/WorkspaceWalk.h"

using namespace vessik;
using namespace vessik::dirsafe;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 2;        // bad request, failed open, wrong root or not a plain file
constexpr int kExitChanged = 3;        // the file changed or failed during or after the copy
constexpr int kExitSizeUnwritten = 4;  // the caller never got the size, so no line either
constexpr std::size_t kCopyChunk = 262144;

unsigned char copyBuffer[kCopyChunk];

// Writes all bytes to standard output.
bool write_all(const unsigned char* bytes, std::size_t length) {
    return writeAll(STDOUT_FILENO, {reinterpret_cast<const char*>(bytes), length});
}

int refuse(Reason reason) {
    printReason(reason);
    return kExitRefused;
}

int changed() {
    printReason(Reason::changed);
    return kExitChanged;
}

// Copies exactly `size` bytes, never reading past them.
bool copyExactly(int fd, uint64_t size) {
    uint64_t remaining = size;
    while (remaining > 0) {
        const std::size_t want = remaining < kCopyChunk ? static_cast<std::size_t>(remaining) : kCopyChunk;
        const ssize_t n = ::read(fd, copyBuffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a failure, or the file ended before its announced size
        if (!write_all(copyBuffer, static_cast<std::size_t>(n))) return false;
        remaining -= static_cast<uint64_t>(n);
    }
    return true;
}

bool sameFile(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
           before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

int main() {
    // A reader that goes away must show as a failed write (exit 3 or 4), not as death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    static WorkspaceRequest request;
    if (!request.read(STDIN_FILENO)) return refuse(Reason::pathInvalid);

    UniqueFd root = openRoot(request.root);
    if (!root) {
        open_failure();
        return kExitRefused;
    }
    if (!isPinnedRoot(root.get(), request.deviceNumber, request.inodeNumber)) return refuse(Reason::changed);

    auto opened = walk(std::move(root), request.path);
    if (!opened) {
        if (opened.error().dotComponent) return refuse(Reason::pathInvalid);
        errno = opened.error().error;
        open_failure();
        return kExitRefused;
    }
    UniqueFd file = std::move(opened.value());

    struct stat reference{};
    if (::fstat(file.get(), &reference) != 0 || !S_ISREG(reference.st_mode) || reference.st_size < 0 ||
        reference.st_nlink != 1) {
        return refuse(Reason::notRegular);
    }

    const auto size = static_cast<uint64_t>(reference.st_size);
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    if (!write_all(prefix, sizeof prefix)) return kExitSizeUnwritten;

    if (!copyExactly(file.get(), size)) return changed();

    // A write, replacement, truncation or extension during the copy shows here even when the
    // byte count happened to match.
    struct stat after{};
    if (::fstat(file.get(), &after) != 0 || !sameFile(reference, after)) return changed();
    return kExitOk;
}
