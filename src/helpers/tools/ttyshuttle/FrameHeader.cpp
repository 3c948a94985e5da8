#include "helpers/tools/ttyshuttle/FrameHeader.h"

namespace vessik::ttyshuttle {

namespace {

uint64_t getBig(const unsigned char* in, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

std::optional<FrameHeader> FrameHeader::decode(const unsigned char (&bytes)[kSize], uint64_t lastSequence) {
    const uint64_t sequence = getBig(bytes, 8);
    const uint64_t length = getBig(bytes + 8, 4);
    if (sequence != lastSequence + 1 || length == 0 || length > kMaxPayload) return std::nullopt;
    return FrameHeader{sequence, static_cast<std::size_t>(length)};
}

}  // namespace vessik::ttyshuttle
