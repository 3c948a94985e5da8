#pragma once

#include <sys/types.h>

#include <chrono>
#include <system_error>

#include "common/UniqueFd.h"

namespace vessik {

// A pidfd refers to one process for its whole life: a signal sent through it can never reach
// a later process that reuses the pid.
UniqueFd pidfdOpen(pid_t pid);  // invalid on error (errno set)
std::error_code pidfdSendSignal(int pidfd, int signal);
// True once the process has exited (the pidfd polls readable); false when the time ran out
// or the descriptor is not a pidfd.
bool pidfdWaitExit(int pidfd, std::chrono::milliseconds timeout);

}  // namespace vessik
