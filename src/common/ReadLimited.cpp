#include "common/ReadLimited.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vessik {

std::optional<std::string> readAtMost(int fd, std::size_t limit) {
    std::string bytes;
    char chunk[16384];
    while (bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof chunk, limit + 1 - bytes.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace vessik
