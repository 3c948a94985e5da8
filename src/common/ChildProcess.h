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
    std::string program;                                  // absolute path; no PATH search
    std::vector<std::string> arguments;                   // argv[1...]; argv[0] is `program`
    std::optional<std::vector<std::string>> environment;  // "KEY=value" entries; nullopt inherits ours
    std::optional<std::string> workingDirectory;
    std::optional<std::string> standardInput;  // written to a pipe; nullopt = /dev/null

    std::size_t outputCap = 1 << 20;  // stdout bytes kept: at most cap+1
    enum class ErrorOutput { discard, capture, inherit } errorOutput = ErrorOutput::discard;
    std::size_t errorCap = 64 << 10;

    // Zero means no watchdog. When it fires the process group gets SIGTERM, then SIGKILL after
    // `grace`, and reading stops. Once it has fired, the run ends when the group's output has
    // closed and the child has ended, or at that SIGKILL, whichever comes first.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds grace{2000};
    // A descriptor that becomes readable when the run must end early (the application quits):
    // the group is then ended as by the watchdog. Borrowed for the run; -1 for none.
    int cancelFd = -1;
    // After the child itself has ended, how long to keep reading output that a leftover
    // grandchild still holds open before giving up on it (the grandchild is left alone).
    std::chrono::milliseconds drainAfterExit{1000};
};

struct ChildResult {
    enum class Ending { exited, signaled, notStarted };
    Ending ending = Ending::notStarted;
    int exitStatus = -1;  // when exited
    int signal = 0;       // when signaled
    // when notStarted: the spawn failed, a missing or non-executable program among the
    // reasons (ENOENT, EACCES, ...), since a failed exec is reported by posix_spawn itself and
    // never shows up as exit status 127.
    int startErrno = 0;
    pid_t pid = -1;

    std::string output;             // at most outputCap+1 bytes
    bool outputOverflowed = false;  // more than outputCap bytes arrived
    std::string error;              // captured stderr, at most errorCap+1 bytes
    bool errorOverflowed = false;
    bool timedOut = false;  // the watchdog fired, or the run was cancelled

    bool exitedWith(int status) const { return ending == Ending::exited && exitStatus == status; }
};

// Runs the child to its end on the calling thread: posix_spawn, own process group, output
// drained concurrently, watchdog, always reaped. Never throws for the child's behaviour.
// The child starts with an empty signal mask, default dispositions for the usual signals and
// no descriptors but 0, 1 and 2. Safe to call from several threads at once: it installs no
// signal handler and waits only for its own child; SIGPIPE from a child that stops reading its
// input never reaches the caller.
ChildResult runChild(const ChildRequest& request);

}  // namespace vessik
