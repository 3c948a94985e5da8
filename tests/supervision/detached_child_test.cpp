// The one watch over detached children: the ending is reported once with its status, and a
// child whose watch was dropped is still reaped when it ends.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/DetachedProcess.h"
#include "supervision/DetachedChild.h"
#include "supervision/SupervisorFixture.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using test::waitUntil;

pid_t spawnShell(const std::string& script) {
    DetachedRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    const auto spawned = spawnDetached(request);
    EXPECT_TRUE(spawned);
    return spawned ? *spawned : -1;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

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
        DetachedChild child(spawnShell(c.script));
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
    DetachedChild child(spawnShell("exit 3"));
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
    const std::string proc = "/proc/" + std::to_string(pid);
    { DetachedChild dropped(pid); }
    ::usleep(200'000);
    EXPECT_TRUE(exists(proc));
    dir.write("release", "");
    // A zombie would keep its /proc entry for as long as this process lives.
    EXPECT_TRUE(waitUntil([&] { return !exists(proc); }));
}

}  // namespace
}  // namespace vessik
