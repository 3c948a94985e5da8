#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// Small rules shared by the status record and the pairing invitation.
namespace vessik {

using TimePoint = std::chrono::system_clock::time_point;

// Signed milliseconds since 1970, truncated toward zero.
int64_t milliseconds(TimePoint time);

// 1 to 160 characters: an ASCII letter or digit, then letters, digits, ".", "_", ":" or "-".
bool isIdForm(std::string_view text);

// Something other than white space is left after trimming both ends.
bool isNotBlank(std::string_view utf8);

// A name shown to the user: not blank, at most 120 user-perceived characters, no control or
// format character.
bool isDisplayName(std::string_view utf8);

}  // namespace vessik
