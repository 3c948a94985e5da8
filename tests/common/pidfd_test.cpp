#include "common/Pidfd.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "support/SpawnedProcess.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

TEST(PidfdTest, signalsAndWaitsForOneProcess) {
    test::SpawnedProcess sleeper({.argv = {"/bin/sleep", "30"}, .input = test::Stream::null});
    UniqueFd pidfd = pidfdOpen(sleeper.pid());
    ASSERT_TRUE(pidfd) << "pidfd_open: " << errno;

    EXPECT_FALSE(pidfdWaitExit(pidfd.get(), 50ms)) << "still running";
    EXPECT_FALSE(pidfdSendSignal(pidfd.get(), SIGKILL));
    EXPECT_TRUE(pidfdWaitExit(pidfd.get(), 5000ms));

    sleeper.wait();
    EXPECT_EQ(sleeper.termSignal(), SIGKILL);
    // Once reaped, the pidfd still names that process and nothing else.
    EXPECT_EQ(pidfdSendSignal(pidfd.get(), SIGKILL), std::errc::no_such_process);
}

TEST(PidfdTest, refusesBadPidsAndDescriptors) {
    errno = 0;
    EXPECT_FALSE(pidfdOpen(-5));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(pidfdSendSignal(-1, SIGTERM), std::errc::bad_file_descriptor);
    EXPECT_FALSE(pidfdWaitExit(-1, 10ms));
}

}  // namespace
}  // namespace vessik
