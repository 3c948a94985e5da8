#include "helpers/viewcaster/CapturePipe.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace vessik {

CapturePipe::CapturePipe(int fd) : m_fd(fd) {
    ::signal(SIGPIPE, SIG_IGN);
}

void CapturePipe::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    std::lock_guard guard(m_lock);
    if (m_closed || payload.empty()) return;
    if (payload.size() > kMaxPayload) return;

    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 5);
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());

    if (!writeWhole(frame.data(), frame.size())) m_closed = true;
}

bool CapturePipe::closed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
}

// Blocks until every byte is out or the descriptor fails; a non-blocking descriptor waits in poll.
bool CapturePipe::writeWhole(const std::uint8_t* bytes, std::size_t length) {
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(m_fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{m_fd, POLLOUT, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace vessik
