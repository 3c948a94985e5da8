#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vessik {

// The whole of a descriptor up to its end; nullopt on a read error or when it holds more than
// `limit` bytes (at most limit + 1 bytes are read to tell).
std::optional<std::string> readAtMost(int fd, std::size_t limit);

}  // namespace vessik
