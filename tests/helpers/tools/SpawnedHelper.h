#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UniqueFd.h"

namespace vessik::test {

// How to start a built helper: argv[0] is the program's path. The helper gets pipes on
// descriptors 0, 1 and 2 (and 3 when asked) and nothing else.
struct HelperLaunch {
    std::vector<std::string> argv;
    bool ackPipe = false;                 // a pipe on descriptor 3, read by the test
    bool closedStdout = false;            // descriptor 1 closed in the helper
    bool ignoreSigpipe = false;           // as a caller that ignores SIGPIPE would leave it
    bool socketInput = false;             // standard input is a stream socket, as a Node parent gives
    std::optional<uid_t> runAs;           // drop to this uid and gid before the exec (root only)
};

// A helper running under the test's control. The test feeds standard input and collects the
// three outputs through one poll loop, so no pipe can fill up and stall either side.
class SpawnedHelper {
public:
    explicit SpawnedHelper(const HelperLaunch& launch);
    ~SpawnedHelper();
    SpawnedHelper(const SpawnedHelper&) = delete;
    SpawnedHelper& operator=(const SpawnedHelper&) = delete;

    pid_t pid() const { return m_pid; }

    // Queued for standard input; written while the loop runs.
    void send(std::string_view bytes) { m_input.append(bytes); }
    // Closes standard input once everything queued has been written.
    void closeInput() { m_closeInput = true; }
    // With socket input: shuts down the writing side only (Node's end()), keeping the socket open.
    void shutdownInput() {
        m_closeInput = true;
        m_shutdownOnly = true;
    }
    // Stop reading standard output beyond this many bytes (to hold the helper in a write).
    void holdOutputAt(std::size_t bytes) { m_outputLimit = bytes; }
    void releaseOutput() { m_outputLimit = static_cast<std::size_t>(-1); }
    void closeOutputReader() { m_stdout.reset(); }
    void closeAckReader() { m_ackFd.reset(); }

    // Runs the loop until `done` holds or the time is up; returns whether `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs until the helper has exited and its outputs are closed; false on time-out.
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(15));

    bool exited() const { return m_exited; }
    int exitStatus() const;      // -1 unless it exited normally
    int termSignal() const;      // 0 unless a signal ended it

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    const std::string& ack() const { return m_ack; }

private:
    void reapIfEnded();

    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = 0;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    UniqueFd m_ackFd;
    std::string m_input;
    bool m_closeInput = false;
    bool m_shutdownOnly = false;
    UniqueFd m_shutInput;  // a socket whose writing side is shut down
    std::size_t m_outputLimit = static_cast<std::size_t>(-1);
    std::string m_out;
    std::string m_err;
    std::string m_ack;
};

}  // namespace vessik::test
