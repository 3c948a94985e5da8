#pragma once

namespace vessik {

// SIGTERM, SIGINT and SIGHUP become one byte each on a pipe, so that the main loop ends the
// stream in order (one "stopped", the workspace given back) instead of the process dying mid-way.
class TerminationSignals {
public:
    // The pipe's read end (non-blocking), or -1 when it cannot be set up. Once per process.
    static int install();
};

}  // namespace vessik
