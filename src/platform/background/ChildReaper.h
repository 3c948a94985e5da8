#pragma once

#include <sys/types.h>

// The one thread that collects the exit status of detached children that nobody watches any
// more, so that none lingers as a zombie. It never signals or ends a child: each keeps running
// until it ends by itself, and is reaped then.
namespace vessik {

// Hands `pid`, a child of this process that nobody else reaps, to the reaper thread; one that
// has already ended is reaped at once. Safe from any thread.
void reapWhenEnded(pid_t pid);

}  // namespace vessik
