#include "common/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "common/Pidfd.h"
#include "common/SpawnSetup.h"
#include "common/UniqueFd.h"

namespace vessik {

namespace {

using Clock = std::chrono::steady_clock;

// Moves a descriptor above 0..2 so that the child's dup2 onto its standard descriptors can
// never overwrite another of our pipes.
bool moveAboveStandard(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return false;
    fd = std::move(moved);
    return true;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close-on-exec; `ours` is the end this process keeps, made non-blocking.
int makePipe(Pipe& pipe, bool oursIsRead) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    pipe.read = UniqueFd(ends[0]);
    pipe.write = UniqueFd(ends[1]);
    if (!moveAboveStandard(pipe.read) || !moveAboveStandard(pipe.write)) return errno;
    UniqueFd& ours = oursIsRead ? pipe.read : pipe.write;
    const int flags = ::fcntl(ours.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// Owns the spawned child until it is reaped: whatever way runChild leaves, the process group
// is killed and the child waited for, so no zombie and no runaway group is left behind.
class SpawnedChild {
public:
    explicit SpawnedChild(pid_t pid) : m_pid(pid) {}
    ~SpawnedChild() {
        if (m_reaped) return;
        signalGroup(SIGKILL);
        int ignored = 0;
        reap(ignored);
    }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    pid_t pid() const { return m_pid; }

    // Safe until the child is reaped: its zombie keeps the group id from being reused.
    void signalGroup(int signal) const { ::kill(-m_pid, signal); }

    bool reap(int& status) {
        pid_t rc;
        do {
            rc = ::waitpid(m_pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        m_reaped = true;
        return rc == m_pid;
    }

private:
    pid_t m_pid;
    bool m_reaped = false;
};

// Collects one output stream: keeps at most cap+1 bytes and discards the rest so that the
// child never blocks on a full pipe.
struct OutputStream {
    UniqueFd fd;
    std::string* sink = nullptr;
    bool* overflowed = nullptr;
    std::size_t cap = 0;

    bool open() const { return fd.valid(); }

    void readOnce() {
        char buffer[65536];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            fd.reset();
            return;
        }
        if (got == 0) {
            fd.reset();
            return;
        }
        const std::size_t keep = cap < std::numeric_limits<std::size_t>::max() ? cap + 1 : cap;
        const std::size_t room = keep > sink->size() ? keep - sink->size() : 0;
        sink->append(buffer, std::min(room, static_cast<std::size_t>(got)));
        if (sink->size() > cap) *overflowed = true;
    }
};

// Writes as much pending input as the pipe takes without ever letting SIGPIPE reach the
// process: SIGPIPE is blocked on this thread during the write and, when the write raised it,
// taken back off the thread before unblocking.
struct InputStream {
    UniqueFd fd;
    std::string_view pending;

    bool open() const { return fd.valid(); }

    void writeSome() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        sigset_t pendingBefore;
        sigpending(&pendingBefore);
        const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

        ssize_t written;
        do {
            written = ::write(fd.get(), pending.data(), pending.size());
        } while (written < 0 && errno == EINTR);
        const int writeErrno = errno;

        if (written < 0 && writeErrno == EPIPE && !wasPending) {
            const struct timespec zero{};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);

        if (written >= 0) {
            pending.remove_prefix(static_cast<std::size_t>(written));
        } else if (writeErrno != EAGAIN) {
            pending = {};  // EPIPE: the child stopped reading; the rest is dropped
        }
        if (pending.empty()) fd.reset();  // end of input for the child
    }
};

constexpr Clock::time_point kNever = Clock::time_point::max();

// `when + span`, saturating at kNever for spans no run could reach.
Clock::time_point after(Clock::time_point when, std::chrono::milliseconds span) {
    if (span.count() <= 0) return when;
    if (span > std::chrono::hours(24 * 365 * 100)) return kNever;
    return when + span;
}

// -1 (wait without end) for kNever.
int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when == kNever) return -1;
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

ChildResult notStarted(int error) {
    ChildResult result;
    result.ending = ChildResult::Ending::notStarted;
    result.startErrno = error;
    return result;
}

}  // namespace

ChildResult runChild(const ChildRequest& request) {
    ChildResult result;

    Pipe output;
    if (const int error = makePipe(output, true)) return notStarted(error);
    Pipe errors;
    if (request.errorOutput == ChildRequest::ErrorOutput::capture) {
        if (const int error = makePipe(errors, true)) return notStarted(error);
    }
    Pipe input;
    if (request.standardInput) {
        if (const int error = makePipe(input, false)) return notStarted(error);
    }

    spawn::SpawnSetup setup;
    if (!setup.ready()) return notStarted(ENOMEM);
    auto* actions = setup.actions();
    int rc = 0;
    if (request.standardInput)
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(actions, input.read.get(), STDIN_FILENO);
    else rc = rc ? rc : ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : ::posix_spawn_file_actions_adddup2(actions, output.write.get(), STDOUT_FILENO);
    switch (request.errorOutput) {
    case ChildRequest::ErrorOutput::discard:
        rc = rc ? rc : ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    case ChildRequest::ErrorOutput::capture:
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(actions, errors.write.get(), STDERR_FILENO);
        break;
    case ChildRequest::ErrorOutput::inherit: break;
    }
    // Our pipes are close-on-exec already; this also keeps out descriptors that other code in
    // this process opened without it.
    rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (request.workingDirectory)
        rc = rc ? rc : ::posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory->c_str());

    rc = rc ? rc : setup.startWithCleanSignals(POSIX_SPAWN_SETPGROUP);
    rc = rc ? rc : ::posix_spawnattr_setpgroup(setup.attributes(), 0);
    if (rc != 0) return notStarted(rc);

    pid_t pid = -1;
    // glibc reports a failed exec (missing program, no permission) as posix_spawn's error and
    // reaps the failed child itself.
    rc = setup.spawn(pid, request.program, request.arguments, request.environment);
    if (rc != 0) return notStarted(rc);

    SpawnedChild child(pid);
    result.pid = pid;
    const auto started = Clock::now();

    // The child's ends belong to the child now.
    output.write.reset();
    errors.write.reset();
    input.read.reset();

    OutputStream out{std::move(output.read), &result.output, &result.outputOverflowed, request.outputCap};
    OutputStream err{std::move(errors.read), &result.error, &result.errorOverflowed, request.errorCap};
    InputStream in{std::move(input.write),
                   request.standardInput ? std::string_view(*request.standardInput) : std::string_view()};
    if (in.open() && in.pending.empty()) in.fd.reset();

    // Without a pidfd the child's exit is polled for every few milliseconds.
    UniqueFd pidfd = pidfdOpen(pid);
    bool exited = false;
    Clock::time_point drainEndsAt = kNever;

    const Clock::time_point terminateAt = request.timeout.count() > 0 ? after(started, request.timeout) : kNever;
    Clock::time_point killAt = kNever;
    bool killed = false;

    bool cancelled = false;
    for (;;) {
        auto now = Clock::now();
        if (!result.timedOut && (now >= terminateAt || cancelled)) {
            child.signalGroup(SIGTERM);
            result.timedOut = true;
            killAt = after(now, request.grace);
        }
        if (now >= killAt) {
            child.signalGroup(SIGKILL);
            killed = true;
            break;  // the group is dead or dying; what it still writes is not wanted
        }
        if (!exited && !pidfd) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                exited = true;
        }
        if (exited && drainEndsAt == kNever) drainEndsAt = after(now, request.drainAfterExit);
        if (exited && !out.open() && !err.open()) break;
        // A grandchild still holds the pipes. Once the watchdog has fired, the group's SIGKILL
        // ends the wait instead.
        const bool draining = drainEndsAt != kNever && !result.timedOut;
        if (draining && now >= drainEndsAt) break;

        struct pollfd entries[5];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1, pidIndex = -1, cancelIndex = -1;
        if (out.open()) {
            outIndex = static_cast<int>(count);
            entries[count++] = {out.fd.get(), POLLIN, 0};
        }
        if (err.open()) {
            errIndex = static_cast<int>(count);
            entries[count++] = {err.fd.get(), POLLIN, 0};
        }
        if (in.open()) {
            inIndex = static_cast<int>(count);
            entries[count++] = {in.fd.get(), POLLOUT, 0};
        }
        if (pidfd && !exited) {
            pidIndex = static_cast<int>(count);
            entries[count++] = {pidfd.get(), POLLIN, 0};
        }
        if (request.cancelFd >= 0 && !result.timedOut) {
            cancelIndex = static_cast<int>(count);
            entries[count++] = {request.cancelFd, POLLIN, 0};
        }

        int wait = -1;
        const auto limitWait = [&](Clock::time_point when) {
            const int left = millisecondsUntil(when, now);
            if (left >= 0) wait = wait < 0 ? left : std::min(wait, left);
        };
        if (!result.timedOut) limitWait(terminateAt);
        limitWait(killAt);
        if (draining) limitWait(drainEndsAt);
        if (!exited && !pidfd) limitWait(after(now, std::chrono::milliseconds(10)));

        const int ready = ::poll(entries, count, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait any more: the owner below kills and reaps the group
        }
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (outIndex >= 0 && (entries[outIndex].revents & kReadable)) out.readOnce();
        if (errIndex >= 0 && (entries[errIndex].revents & kReadable)) err.readOnce();
        // Also on POLLERR: the write then fails with EPIPE, which ends the input.
        if (inIndex >= 0 && entries[inIndex].revents) in.writeSome();
        if (cancelIndex >= 0 && entries[cancelIndex].revents) cancelled = true;
        if (pidIndex >= 0 && entries[pidIndex].revents) {
            if (entries[pidIndex].revents & POLLIN) exited = true;
            else pidfd.reset();  // unusable: fall back to polling for the exit
        }
    }

    // Closing our ends before the wait: a child still writing gets EPIPE instead of blocking.
    out.fd.reset();
    err.fd.reset();
    in.fd.reset();

    int status = 0;
    if (!exited && !killed) child.signalGroup(SIGKILL);  // only after a failed poll
    // Fails only where this process ignores SIGCHLD, which throws exit statuses away.
    if (!child.reap(status)) return result;
    if (WIFEXITED(status)) {
        result.ending = ChildResult::Ending::exited;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.ending = ChildResult::Ending::signaled;
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace vessik
