#pragma once

#include <string_view>

namespace vessik {

// Writes all bytes: retries short writes and EINTR, and waits for room on a non-blocking
// descriptor that is full. Allocates nothing, so a forked child may call it. False on any
// other failure or a write of no bytes, with errno from the failed call.
bool writeAll(int fd, std::string_view bytes);

}  // namespace vessik
