#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace vessik::test {

struct Frame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// An in-memory file that a CapturePipe writes to; read back as raw bytes or as frames.
class FrameSink {
public:
    FrameSink() : m_fd(::memfd_create("frames", MFD_CLOEXEC)) {}
    int fd() const { return m_fd.get(); }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> all(static_cast<std::size_t>(::lseek(m_fd.get(), 0, SEEK_END)));
        if (!all.empty() && ::pread(m_fd.get(), all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) {
            all.clear();
        }
        return all;
    }

    // Whole frames in order; `trailing` is set when bytes are left that do not form a frame.
    std::vector<Frame> frames(bool* trailing = nullptr) const {
        const auto all = bytes();
        std::vector<Frame> result;
        std::size_t offset = 0;
        while (offset + 5 <= all.size()) {
            const std::size_t length = (std::size_t{all[offset]} << 24) | (std::size_t{all[offset + 1]} << 16) |
                                       (std::size_t{all[offset + 2]} << 8) | all[offset + 3];
            if (length == 0 || offset + 4 + length > all.size()) break;
            Frame frame;
            frame.kind = all[offset + 4];
            frame.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(offset + 5),
                                 all.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
            result.push_back(std::move(frame));
            offset += 4 + length;
        }
        if (trailing) *trailing = offset != all.size();
        return result;
    }

private:
    UniqueFd m_fd;
};

}  // namespace vessik::test
