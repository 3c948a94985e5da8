#include <signal.h>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/QuitSignal.h"

namespace vessik {
namespace {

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
    struct sigaction action{};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "gone with the object";
}

}  // namespace
}  // namespace vessik
