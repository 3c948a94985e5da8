#include "helpers/tools/natecho/StunFrame.h"

#include <cstring>

namespace vessik::natecho {

namespace {
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
}

bool isBareBindingRequest(const uint8_t (&request)[kStunHeaderSize]) {
    return request[0] == 0x00 && request[1] == 0x01 && request[2] == 0x00 && request[3] == 0x00 &&
           std::memcmp(request + 4, kMagicCookie, sizeof kMagicCookie) == 0;
}

bool answersRequest(const uint8_t (&request)[kStunHeaderSize], const uint8_t* datagram, std::size_t length) {
    if (length < kStunHeaderSize || length > kLargestResponse) return false;
    if (datagram[0] != 0x01 || datagram[1] != 0x01) return false;
    return std::memcmp(datagram + 4, request + 4, kStunHeaderSize - 4) == 0;
}

}  // namespace vessik::natecho
