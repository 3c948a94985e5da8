// The one reaper of detached children: every child handed to it is reaped when it ends, one
// that nobody handed over keeps its status for its owner, and all of them share one thread.
#include <dirent.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackgroundFixture.h"
#include "platform/background/ChildReaper.h"
#include "platform/background/DetachedChild.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using test::hasProcEntry;
using test::spawnShell;
using test::waitUntil;

int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

std::string waitFor(const std::string& file) { return "while [ ! -e '" + file + "' ]; do sleep 0.05; done"; }

TEST(ChildReaper, reapsEveryChildHandedToItWhenItEnds) {
    test::TempDir dir;
    const std::string release = dir.path() + "/release";
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {{"ended before it was handed over", "exit 0"},
                          {"killed while handed over", "kill -KILL $$"},
                          {"ends after the hand-over", waitFor(release)},
                          {"a second that ends after it", waitFor(release) + "; exit 4"}};
    std::vector<pid_t> children;
    for (const auto& c : cases) {
        const pid_t pid = spawnShell(c.script);
        ASSERT_GT(pid, 0) << c.what;
        children.push_back(pid);
    }
    ::usleep(200'000);
    for (const pid_t pid : children) reapWhenEnded(pid);
    ::usleep(200'000);
    EXPECT_TRUE(hasProcEntry(children[2]));
    EXPECT_TRUE(hasProcEntry(children[3]));
    dir.write("release", "");
    for (std::size_t i = 0; i < children.size(); ++i)
        EXPECT_TRUE(waitUntil([&] { return !hasProcEntry(children[i]); })) << cases[i].what;
}

TEST(ChildReaper, leavesTheStatusOfAChildNobodyHandedOverToItsOwner) {
    const pid_t owned = spawnShell("exit 5");
    const pid_t handed = spawnShell("sleep 0.2");
    ASSERT_GT(owned, 0);
    ASSERT_GT(handed, 0);
    reapWhenEnded(handed);
    const bool handedReaped = waitUntil([&] { return !hasProcEntry(handed); });
    // Ended long ago, but a zombie still: its status is for this test to collect.
    const bool ownedWaiting = hasProcEntry(owned);
    int status = 0;
    const pid_t collected = ::waitpid(owned, &status, 0);
    EXPECT_TRUE(handedReaped);
    EXPECT_TRUE(ownedWaiting);
    EXPECT_EQ(collected, owned);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

TEST(ChildReaper, childrenLeftBehindByDroppedWatchesShareOneThread) {
    test::ensureApplication();
    test::TempDir dir;
    const std::string release = dir.path() + "/release";
    // The reaper may already run from an earlier test: it is counted by what it may add.
    const int before = threadCount();
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = spawnShell(waitFor(release));
        ASSERT_GT(pid, 0);
        children.push_back(pid);
        if (i % 2 == 0) {
            reapWhenEnded(pid);
        } else {
            DetachedChild dropped(pid);
        }
    }
    EXPECT_LE(threadCount(), before + 1);
    dir.write("release", "");
    for (const pid_t pid : children) EXPECT_TRUE(waitUntil([&] { return !hasProcEntry(pid); }));
}

}  // namespace
}  // namespace vessik
