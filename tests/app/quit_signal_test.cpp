#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/QuitSignal.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

TEST(QuitSignal, sigtermBecomesAQuitRequestOnTheMainThreadAndEndsNothing) {
    test::ensureWidgetApplication();
    int requests = 0;
    {
        QuitSignal quit;
        QObject::connect(&quit, &QuitSignal::requested, [&] { ++requests; });
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_EQ(requests, 0) << "nothing runs inside the handler";
        EXPECT_TRUE(test::waitFor([&] { return requests > 0; }));
        EXPECT_LE(requests, 2);
    }
}

// Another copy and the user may both send SIGTERM: the second one arrives during the orderly quit
// or after the event loop, while the application tears down. It is the same request, never a
// death by signal.
TEST(QuitSignal, furtherSigtermsAreTheSameRequestUntilTheProcessEnds) {
    // In a child of its own: on failure the signal ends that child, not the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test::ensureWidgetApplication();
        int requests = 0;
        {
            QuitSignal quit;
            QObject::connect(&quit, &QuitSignal::requested, [&] { ++requests; });
            ::raise(SIGTERM);
            test::waitFor([&] { return requests > 0; });
            ::raise(SIGTERM);  // while the quit is under way
            test::waitFor([] { return false; }, 300ms);
        }
        ::raise(SIGTERM);  // during the teardown after the loop
        ::usleep(100 * 1000);
        ::_exit(requests == 1 ? 0 : 10 + requests);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "requests seen: " << WEXITSTATUS(status) - 10;
}

}  // namespace
}  // namespace vessik
