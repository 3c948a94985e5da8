#pragma once

#include <initializer_list>

// Signals turned into bytes on a pipe, so that a program acts on them where it is safe to (its
// event loop) instead of in the handler: the handler only writes the signal's number, keeps
// errno, and never blocks (a full pipe already holds a request; the byte is dropped).
namespace vessik {

class SignalPipe {
public:
    // Routes each signal of `numbers` to the process's one pipe and returns its read end
    // (non-blocking), or -1 when the pipe cannot be made. Each byte read is the number of a
    // signal that came. Pipe and handlers stay until the process ends: a signal during the
    // orderly end that follows never ends the process half-way, and the descriptor is never
    // closed under a handler that runs on another thread.
    static int install(std::initializer_list<int> numbers);
};

}  // namespace vessik
