#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The one way the system runs a child process for an answer.
namespace vessik {

struct ChildRequest {
    std::string program;                                 // absolute path; no PATH search
    std::vector<std::string> arguments;                  // argv[1...]; argv[0] is `program`
    std::optional<std::vector<std::string>> environment; // "KEY=value" entries; nullopt inherits ours
    std::optional<std::string> workingDirectory;
    std::optional<std::string> standardInput;            // written to a pipe; nullopt = /dev/null

    std::size_t outputCap = 1 << 20;                     // stdout bytes kept: at most cap+1
    enum class ErrorOutput { discard, capture, inherit } errorOutput = ErrorOutput::discard;
    std::size_t errorCap = 64 << 10;

    // Zero means no watchdog. When it fires the process group gets SIGTERM, then SIGKILL after
    // `grace`, and reading stops.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds grace{2000};
    // After the child itself has ended, how long to keep reading output that a leftover
    // grandchild still holds open before giving up on it.
    std::chrono::milliseconds drainAfterExit{1000};
};

struct ChildResult {
    enum class Ending { exited, signaled, notStarted };
    Ending ending = Ending::notStarted;
    int exitStatus = -1;        // when exited
    int signal = 0;             // when signaled
    int startErrno = 0;         // when notStarted
    pid_t pid = -1;

    std::string output;         // at most outputCap+1 bytes
    bool outputOverflowed = false;  // more than outputCap bytes arrived
    std::string error;          // captured stderr, at most errorCap+1 bytes
    bool errorOverflowed = false;
    bool timedOut = false;      // the watchdog fired

    bool exitedWith(int status) const { return ending == Ending::exited && exitStatus == status; }
};

// Runs the child to its end on the calling thread: posix_spawn, own process group, output
// drained concurrently, watchdog, always reaped. Never throws for the child's behaviour.
ChildResult runChild(const ChildRequest& request);

}  // namespace vessik
