#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vessik::ttyshuttle {

// The 12-byte header in front of every framed input: a big-endian 64-bit sequence number and a
// big-endian 32-bit payload length.
struct FrameHeader {
    static constexpr std::size_t kSize = 12;
    static constexpr std::size_t kMaxPayload = 65552;

    uint64_t sequence = 0;
    std::size_t length = 0;

    // The header when it follows `lastSequence` and announces 1 to kMaxPayload bytes, else nullopt.
    static std::optional<FrameHeader> decode(const unsigned char (&bytes)[kSize], uint64_t lastSequence);
};

}  // namespace vessik::ttyshuttle
