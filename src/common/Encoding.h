#pragma once

#include <optional>
#include <string>
#include <string_view>

// Strict text encodings of bytes. Decoders reject anything that is not the canonical encoding.
namespace vessik::encoding {

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Rejects white space, a missing or extra padding, characters outside the alphabet and
// non-zero unused bits in the last character.
std::optional<std::string> base64Decode(std::string_view text);

// URL alphabet ("-" and "_"), no padding.
std::string base64UrlEncode(std::string_view bytes);
// Rejects "=", the standard alphabet's "+" and "/", white space, an impossible length
// (remainder 1) and non-zero unused bits.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string hexEncode(std::string_view bytes);
// Accepts only lower-case digits and an even length.
std::optional<std::string> hexDecode(std::string_view text);
// True for exactly `length` lower-case hexadecimal digits (the hash convention uses 64).
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace vessik::encoding
