#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include <unistd.h>

namespace vessik {

// Frame kinds on viewcaster's standard output.
enum class FrameKind : std::uint8_t { json = 0, keyFrame = 1, deltaFrame = 2, jpeg = 3 };

// The one writer of length-prefixed frames on standard output. Writes are serialised by a lock,
// so frames from the main thread and the encoder never interleave; the first failed write closes
// the pipe for the rest of the process.
class CapturePipe {
public:
    static constexpr std::size_t kMaxPayload = 2'097'152;

    // Ignores SIGPIPE for the whole process: a reader that went away must turn into a failed
    // write (and a closed pipe), never into the death of the process before it has cleaned up.
    explicit CapturePipe(int fd = STDOUT_FILENO);
    CapturePipe(const CapturePipe&) = delete;
    CapturePipe& operator=(const CapturePipe&) = delete;

    // Never reports an error: an empty or oversized payload, or a closed pipe, writes nothing.
    void send(std::uint8_t kind, std::span<const std::uint8_t> payload);
    void send(FrameKind kind, std::span<const std::uint8_t> payload) { send(static_cast<std::uint8_t>(kind), payload); }

    bool closed() const;

private:
    int m_fd;
    mutable std::mutex m_lock;
    bool m_closed = false;
};

}  // namespace vessik
