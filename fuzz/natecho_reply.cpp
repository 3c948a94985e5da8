// Feeds arbitrary bytes to natecho's STUN checks: the first 20 bytes as a request read from
// standard input, the rest as a datagram received from the server.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "helpers/tools/natecho/StunFrame.h"

using namespace vessik::natecho;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < kStunHeaderSize) return 0;
    uint8_t request[kStunHeaderSize];
    std::memcpy(request, data, kStunHeaderSize);
    const bool bare = isBareBindingRequest(request);
    const uint8_t* datagram = data + kStunHeaderSize;
    const std::size_t length = size - kStunHeaderSize;
    const bool accepted = answersRequest(request, datagram, length);
    // An accepted datagram always fits the 1,201-byte receive buffer and echoes the request's id.
    if (accepted &&
        (length < kStunHeaderSize || length > kLargestResponse || std::memcmp(datagram + 4, request + 4, 16) != 0))
        __builtin_trap();
    return bare ? 1 : 0;
}
