// The self-pipe: a real signal becomes its number on the pipe, every signal routed to the one
// pipe, and a handler that finds the pipe full neither blocks nor ends the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "common/SignalPipe.h"

namespace vessik {
namespace {

std::vector<int> drain(int fd) {
    std::vector<int> numbers;
    char bytes[4096];
    ssize_t n;
    while ((n = ::read(fd, bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i) numbers.push_back(bytes[i]);
    return numbers;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 5'000) == 1;
}

TEST(SignalPipe, aSignalSentToTheProcessArrivesAsItsNumberOnOnePipe) {
    const int first = SignalPipe::install({SIGUSR1});
    ASSERT_GE(first, 0);
    const int second = SignalPipe::install({SIGUSR2});
    EXPECT_EQ(second, first);
    drain(first);

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(readable(first));
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(readable(first));
    EXPECT_EQ(drain(first), (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_EQ(drain(first), std::vector<int>{});
}

TEST(SignalPipe, aFullPipeNeitherBlocksNorEndsTheProcessAndErrnoIsKept) {
    const int pipe = SignalPipe::install({SIGUSR1});
    ASSERT_GE(pipe, 0);
    drain(pipe);
    const int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    for (int i = 0; i < capacity + 100; ++i) {
        errno = ERANGE;
        ASSERT_EQ(::raise(SIGUSR1), 0);
        ASSERT_EQ(errno, ERANGE) << "after signal " << i;
    }
    const auto numbers = drain(pipe);
    EXPECT_EQ(static_cast<int>(numbers.size()), capacity);
    // Still routed once there is room again.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(drain(pipe), std::vector<int>{SIGUSR1});
}

}  // namespace
}  // namespace vessik
