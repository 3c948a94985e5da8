#pragma once

#include <system_error>

namespace vessik {

// flock(2) on a descriptor the caller owns. Interrupted calls are retried.
// tryLockExclusive: false when another open file description holds the lock (or on error;
// errno tells which).
bool tryLockExclusive(int fd);
std::error_code lockExclusive(int fd);
std::error_code lockShared(int fd);
std::error_code unlock(int fd);

}  // namespace vessik
