#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UniqueFd.h"

namespace vessik::test {

// Where one of the child's standard streams goes.
enum class Stream {
    pipe,     // a pipe to the test
    null,     // /dev/null
    inherit,  // the test's own
    socket,   // a stream socket to the test, as a Node parent gives (standard input only)
};

// How to start a child. It gets the streams asked for, the descriptors named in `keepOpen` and
// nothing else; its signal mask is empty and every signal at its default (SIGPIPE ignored where
// asked).
struct ProcessLaunch {
    std::vector<std::string> argv{};                        // argv[0] is the program's path: no PATH search
    std::optional<std::vector<std::string>> environment{};  // the whole environment; the test's when absent
    std::string directory{};                                // the working directory; the test's when empty
    Stream input = Stream::pipe;
    Stream output = Stream::pipe;
    Stream error = Stream::pipe;
    int outputTo = -1;             // when set, standard output and error both go to this descriptor
    bool ackPipe = false;          // a pipe on descriptor 3, read by the test
    std::vector<int> keepOpen{};   // descriptors the child keeps under the same number
    bool closedStdout = false;     // descriptor 1 closed in the child
    bool ignoreSigpipe = false;    // as a caller that ignores SIGPIPE would leave it
    bool ownProcessGroup = false;  // the child leads a new process group, killed as a whole
    bool killedWithTest = false;   // the kernel kills the child should the test die first
    std::optional<uid_t> runAs{};  // drop to this uid and gid before the exec (root only)
};

// A child process under the test's control: the one place where tests fork and exec. The test
// feeds standard input and collects the outputs through one poll loop (so no pipe can fill up and
// stall either side), or reads a pipe itself. Killed (with its group, where it has one) and
// reaped at the end unless it has ended.
class SpawnedProcess {
public:
    // Throws std::runtime_error when the child cannot be started; the message says why.
    explicit SpawnedProcess(const ProcessLaunch& launch);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The test's ends of the pipes, -1 where there is none (or it was closed).
    int inputPipe() const { return m_stdin.get(); }
    int outputPipe() const { return m_stdout.get(); }
    int errorPipe() const { return m_stderr.get(); }

    // Writes to standard input now, blocking until all is written; false when it cannot.
    bool write(std::string_view bytes);
    // Queued for standard input; written while the loop runs.
    void send(std::string_view bytes) { m_input.append(bytes); }
    // Closes standard input once everything queued has been written.
    void closeInput() {
        m_closeInput = true;
        if (m_input.empty()) m_stdin.reset();
    }
    // With socket input: shuts down the writing side only (Node's end()), keeping the socket open.
    void shutdownInput() {
        m_closeInput = true;
        m_shutdownOnly = true;
    }
    // Stop reading standard output beyond this many bytes (to hold the child in a write).
    void holdOutputAt(std::size_t bytes) { m_outputLimit = bytes; }
    void releaseOutput() { m_outputLimit = static_cast<std::size_t>(-1); }
    void closeOutputReader() { m_stdout.reset(); }
    void closeAckReader() { m_ackFd.reset(); }

    // Runs the loop until `done` holds or the time is up; returns whether `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs until the child has exited and its outputs are closed; false on time-out.
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(15));

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    const std::string& ack() const { return m_ack; }

    // Sends a signal to the child (to its group when it leads one); nothing once it is reaped.
    void kill(int signal);
    // Reaps the child if it has ended; true once it has.
    bool poll();
    // The child's end as a shell reports it (the exit status, or 128 + the signal); nullopt
    // when it has not ended within the time.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // Blocks until the child has ended; as waitExit.
    int wait();

    bool exited() const { return m_exited; }
    int exitStatus() const;  // -1 unless it exited normally
    int termSignal() const;  // 0 unless a signal ended it

private:
    int shellStatus() const;

    pid_t m_pid = -1;
    bool m_ownGroup = false;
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

// Keeps a child running until the test process ends, when the kernel ends it (start it with
// `killedWithTest`): an X server that an application of this process draws on must not go away
// before the application does. Held where LeakSanitizer still sees it.
void keepUntilExit(std::unique_ptr<SpawnedProcess> process);

}  // namespace vessik::test
