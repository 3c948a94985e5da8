#include "helpers/viewcaster/CapturePipe.h"

#include <csignal>
#include <vector>

#include "common/JsonLine.h"

namespace vessik {

CapturePipe::CapturePipe(int fd) : m_fd(fd) { ::signal(SIGPIPE, SIG_IGN); }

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

    // Blocks until every byte is out; a failed write closes the pipe for good.
    if (!writeAll(m_fd, {reinterpret_cast<const char*>(frame.data()), frame.size()})) m_closed = true;
}

bool CapturePipe::closed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
}

}  // namespace vessik
