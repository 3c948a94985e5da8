// ttyshuttle's frame header: a run of headers is accepted only in sequence, each announcing a
// payload of 1 to 65,552 bytes, exactly as the header's bytes say.
#include <cstring>

#include "FuzzCheck.h"
#include "helpers/tools/ttyshuttle/FrameHeader.h"

using namespace vessik;
using ttyshuttle::FrameHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint64_t last = 0;
    for (std::size_t at = 0; at + FrameHeader::kSize <= size; at += FrameHeader::kSize) {
        unsigned char bytes[FrameHeader::kSize];
        std::memcpy(bytes, data + at, sizeof bytes);
        const auto header = FrameHeader::decode(bytes, last);
        if (!header) return 0;
        fuzz::require(header->sequence == last + 1, "headers come in sequence");
        fuzz::require(header->length >= 1 && header->length <= FrameHeader::kMaxPayload, "payload length in range");
        uint64_t length = 0;
        for (int i = 8; i < 12; ++i) length = (length << 8) | bytes[i];
        fuzz::require(length == header->length, "length is the big-endian field");
        last = header->sequence;
    }
    return 0;
}
