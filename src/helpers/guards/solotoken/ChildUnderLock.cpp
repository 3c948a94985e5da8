#include "helpers/guards/solotoken/ChildUnderLock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "common/Sysexits.h"

namespace vessik::solotoken {
namespace {

// Written once by the main flow before the wait begins, read by the handler.
volatile sig_atomic_t g_childPid = 0;

void forwardSignal(int signal) {
    const pid_t child = g_childPid;
    if (child >= 2) ::kill(child, signal);
}

void installForwarding() {
    struct sigaction action{};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waitpid sees EINTR and simply waits again
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

[[noreturn]] void execProgram(const LaunchRequest& request, const sigset_t& previousMask) {
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGINT, &defaults, nullptr);
    ::sigaction(SIGTERM, &defaults, nullptr);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(request.program.c_str(), argv.data());
    ::_exit(kExitOsErr);
}

int exitStatusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

}  // namespace

int runUnderLock(LockFile& lock, const LaunchRequest& request) {
    installForwarding();
    // The lock descriptor is close-on-exec, so the lock stays with this process alone.
    if (::setenv("VESSIK_PEER_INSTANCE_LOCK", "1", 1) != 0) return kExitOsErr;

    // A SIGINT or SIGTERM that arrives between fork and recording the child's pid waits
    // until the pid is known instead of being lost.
    sigset_t forwarded, previousMask;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &forwarded, &previousMask);

    const pid_t child = ::fork();
    if (child < 0) {
        ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        return kExitOsErr;
    }
    if (child == 0) execProgram(request, previousMask);

    g_childPid = child;
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);

    int waitStatus = 0;
    while (::waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) return kExitOsErr;
    }
    lock.close();
    return exitStatusOf(waitStatus);
}

}  // namespace vessik::solotoken
