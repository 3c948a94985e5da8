#pragma once

#include <cstddef>
#include <cstdint>

// The two STUN message checks the relay makes; it never looks at attributes.
namespace vessik::natecho {

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kLargestResponse = 1200;

// A Binding Request without attributes: type 0x0001, length 0, the magic cookie.
bool isBareBindingRequest(const uint8_t (&request)[kStunHeaderSize]);

// A Binding Success Response of 20 to 1,200 bytes that carries the request's cookie and
// transaction id. The length field inside the header is deliberately not checked.
bool answersRequest(const uint8_t (&request)[kStunHeaderSize], const uint8_t* datagram, std::size_t length);

}  // namespace vessik::natecho
