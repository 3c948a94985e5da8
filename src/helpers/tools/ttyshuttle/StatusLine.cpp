#include "helpers/tools/ttyshuttle/StatusLine.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vessik::ttyshuttle {
namespace {

// Standard error may share its open file with a descriptor the relay made non-blocking, so a
// would-block result waits for room instead of dropping the line. No allocation: the loop calls this.
void writeLine(const char* text, std::size_t length) {
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(STDERR_FILENO, text + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return;
        } else {
            return;
        }
    }
}

// snprintf's result: the line's length, cut to the buffer.
void emit(const char* line, int length, std::size_t capacity) {
    if (length <= 0) return;
    const auto size = static_cast<std::size_t>(length);
    writeLine(line, size < capacity ? size : capacity - 1);
}

}  // namespace

const char* errnoWord(int error) {
    switch (error) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ENOEXEC: return "ENOEXEC";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ENOSPC: return "ENOSPC";
    case EAGAIN: return "EAGAIN";
    default: return "OTHER";
    }
}

void report_error(const char* stage, int error) {
    const int saved = errno;
    char line[160];
    emit(line, std::snprintf(line, sizeof line, "VESSIK_PTY_V1 %s %s\n", stage, errnoWord(error)), sizeof line);
    errno = saved;
}

void reportPid(long pid) {
    char line[64];
    emit(line, std::snprintf(line, sizeof line, "VESSIK_PTY_V1 PID %ld\n", pid), sizeof line);
}

void reportSignal(int signal) {
    char line[64];
    emit(line, std::snprintf(line, sizeof line, "VESSIK_PTY_V1 SIGNAL %d\n", signal), sizeof line);
}

void reportUsage() {
    static constexpr char kUsage[] = "usage: ttyshuttle COMMAND [ARG ...]\n";
    writeLine(kUsage, sizeof kUsage - 1);
}

}  // namespace vessik::ttyshuttle
