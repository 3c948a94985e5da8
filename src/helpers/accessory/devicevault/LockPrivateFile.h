#pragma once

#include <optional>
#include <string_view>

#include "common/UniqueFd.h"

namespace vessik::devicevault {

inline constexpr std::size_t kMaximumLockPath = 4095;

// The caller's lock file, locked exclusively (waiting as long as it takes) and held while the
// descriptor is open. The path must be absolute and at most 4,095 bytes; a missing file is
// created with mode 0600; a symbolic link in the last component, a file that is not regular, not
// ours, linked twice or with mode bits other than 0600 is refused, never repaired.
std::optional<UniqueFd> lockPrivateFile(std::string_view path);

}  // namespace vessik::devicevault
