#pragma once

#include "helpers/guards/solotoken/LaunchRequest.h"
#include "helpers/guards/solotoken/LockFile.h"

namespace vessik::solotoken {

// Runs the program as our child while we hold the lock, forwards SIGINT and SIGTERM to it, and
// returns solotoken's exit status: the child's own, 128 + n for signal n, or 71.
int runUnderLock(LockFile& lock, const LaunchRequest& request);

}  // namespace vessik::solotoken
