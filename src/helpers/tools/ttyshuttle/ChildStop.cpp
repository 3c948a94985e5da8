#include "helpers/tools/ttyshuttle/ChildStop.h"

#include <sys/wait.h>

#include <cerrno>
#include <ctime>

namespace vessik::ttyshuttle {

static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "a pid must fit the handler-safe type");

volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t stopping = 0;

namespace {

constexpr int64_t kHangUpGraceMs = 2000;
constexpr long kCheckIntervalNs = 20'000'000;

}  // namespace

void stop_child(int) {
    const int saved = errno;
    stopping = 1;
    const pid_t child = child_pid;
    if (child > 0) ::kill(-child, SIGHUP);
    errno = saved;
}

void beginStop() {
    stopping = 1;
    const pid_t child = child_pid;
    if (child > 0) ::kill(-child, SIGHUP);
}

int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool stopSequence(pid_t child, int& waitStatus) {
    beginStop();
    const int64_t deadline = monotonicMs() + kHangUpGraceMs;
    for (;;) {
        const pid_t got = ::waitpid(child, &waitStatus, WNOHANG);
        if (got == child) {
            child_pid = -1;
            return true;
        }
        if (got < 0 && errno != EINTR) {
            child_pid = -1;
            return false;
        }
        if (monotonicMs() >= deadline) break;
        const timespec pause{0, kCheckIntervalNs};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-child, SIGKILL);
    for (;;) {
        const pid_t got = ::waitpid(child, &waitStatus, 0);
        if (got == child) break;
        if (got < 0 && errno != EINTR) {
            child_pid = -1;
            return false;
        }
    }
    child_pid = -1;
    return true;
}

}  // namespace vessik::ttyshuttle
