// The one watch over detached children: the ending is reported once with its status, and a
// child whose watch was dropped is still reaped when it ends.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "BackgroundFixture.h"
#include "platform/background/DetachedChild.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using test::hasProcEntry;
using test::spawnShell;
using test::waitUntil;

TEST(DetachedChild, reportsHowItEndedOnce) {
    test::ensureApplication();
    struct Case {
        const char* script;
        DetachedChild::Ending ending;
    };
    const Case cases[] = {
        {"exit 0", {0, false}}, {"exit 7", {7, false}}, {"kill -TERM $$", {15, true}}, {"kill -KILL $$", {9, true}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const pid_t pid = spawnShell(c.script);
        ASSERT_GT(pid, 0);
        DetachedChild child(pid);
        int reports = 0;
        QObject::connect(&child, &DetachedChild::ended, [&] { ++reports; });
        ASSERT_TRUE(waitUntil([&] { return reports > 0; }));
        EXPECT_FALSE(child.isRunning());
        EXPECT_EQ(child.ending(), c.ending);
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(reports, 1);
    }
}

TEST(DetachedChild, isRunningReapsAnEndedChildWithoutTheEventLoop) {
    test::ensureApplication();
    const pid_t pid = spawnShell("exit 3");
    ASSERT_GT(pid, 0);
    DetachedChild child(pid);
    // Give it time to end; no event is processed meanwhile.
    for (int i = 0; i < 200 && child.isRunning(); ++i) ::usleep(20'000);
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.ending(), (DetachedChild::Ending{3, false}));
}

TEST(DetachedChild, aChildWhoseWatchWasDroppedKeepsRunningAndIsReapedWhenItEnds) {
    test::ensureApplication();
    test::TempDir dir;
    const std::string release = dir.path() + "/release";
    const pid_t pid = spawnShell("while [ ! -e '" + release + "' ]; do sleep 0.05; done");
    ASSERT_GT(pid, 0);
    { DetachedChild dropped(pid); }
    ::usleep(200'000);
    EXPECT_TRUE(hasProcEntry(pid));
    dir.write("release", "");
    // A zombie would keep its /proc entry for as long as this process lives.
    EXPECT_TRUE(waitUntil([&] { return !hasProcEntry(pid); }));
}

}  // namespace
}  // namespace vessik
