#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace vessik::ttyshuttle {

// Shared with the signal handler, hence sig_atomic_t.
// The command's pid; -1 before it starts and once it has been reaped.
extern volatile sig_atomic_t child_pid;
// Set once the bridge has begun to stop; the relay loop leaves at its next pass.
extern volatile sig_atomic_t stopping;

// Handler for SIGTERM and SIGINT: only marks the stop and hangs up the command's group.
void stop_child(int signal);

// The same from ordinary code: set `stopping` and send SIGHUP to the command's process group.
void beginStop();

// Monotonic time in milliseconds.
int64_t monotonicMs();

// Waits for the command to end after a hang-up: up to 2 s, then SIGKILL to its group. Stores the
// wait status and returns true, or returns false when the command could not be waited for.
bool stopSequence(pid_t child, int& waitStatus);

}  // namespace vessik::ttyshuttle
