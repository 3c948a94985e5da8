#include "common/Pidfd.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

extern char** environ;

namespace vessik {
namespace {

using namespace std::chrono_literals;

pid_t spawnSleeper() {
    pid_t pid = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

TEST(PidfdTest, signalsAndWaitsForOneProcess) {
    const pid_t pid = spawnSleeper();
    ASSERT_GT(pid, 0);
    UniqueFd pidfd = pidfdOpen(pid);
    ASSERT_TRUE(pidfd) << "pidfd_open: " << errno;

    EXPECT_FALSE(pidfdWaitExit(pidfd.get(), 50ms)) << "still running";
    EXPECT_FALSE(pidfdSendSignal(pidfd.get(), SIGKILL));
    EXPECT_TRUE(pidfdWaitExit(pidfd.get(), 5000ms));

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Once reaped, the pidfd still names that process and nothing else.
    EXPECT_EQ(pidfdSendSignal(pidfd.get(), SIGKILL), std::errc::no_such_process);
}

TEST(PidfdTest, reportsErrors) {
    errno = 0;
    EXPECT_FALSE(pidfdOpen(-5));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(pidfdSendSignal(-1, SIGTERM), std::errc::bad_file_descriptor);
    EXPECT_FALSE(pidfdWaitExit(-1, 10ms));
}

}  // namespace
}  // namespace vessik
