#pragma once

#include <cstddef>
#include <string_view>

namespace vessik::keystore {

// The keychain service of every backup key slot.
inline constexpr std::string_view kService = "com.tesmor.vessik.keycrate.v1";

// 1 to `maximum` characters, each a-z, 0-9, "_", "." or "-".
bool slotText(std::string_view text, std::size_t maximum);

}  // namespace vessik::keystore
