/*
 * Runs the built bundle as a real process on an isolated desktop with a temporary home and checks
 * which copy ends up serving. Processes, locks, windows and status files appear asynchronously, so
 * the tests start a copy and then poll for its effects. One test begins with an empty home,
 * expects an installation with a hand-over, and starts the built copy again to see the serving
 * process replaced. The other plants an installed copy one build newer and expects the built one
 * to yield to it.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "IsolatedDesktop.h"
#include "platform/codesign/SignedBundles.h"
#include "platform/proc/ProcFs.h"
#include "support/TempDir.h"
#include "updates/BundleCopy.h"
#include "updates/ConnectorInstallation.h"
#include "updates/DesktopEntry.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::IsolatedDesktop;
using test::interfaceLockHeld;
using test::runtimeOf;
using test::showsWindow;
namespace fs = std::filesystem;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kExecutable = "/Contents/MacOS/Vessik Connector";

// Tests the condition before the clock, so done() runs at least once and an already true condition
// returns without sleeping. The limit is checked between calls, so a slow done() can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class ApplicationInstallation : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and the test body is then left out, so a machine lacking a
    // prerequisite reports a skip instead of a failure.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
        if (::getuid() != 0) GTEST_SKIP() << "the isolated desktop needs a PID namespace (root)";
        if (!fs::exists(kBundle + kExecutable)) GTEST_SKIP() << "the assembled bundle is missing";
        ASSERT_TRUE(m_desktop.ready());
        fs::create_directories(home() + "/run");
        fs::permissions(home() + "/run", fs::perms::owner_all);
    }

    std::string home() const { return m_home.file("home"); }
    std::string installed() const { return home() + "/Applications/Vessik Connector.app"; }

    // Declared before m_desktop: members are destroyed in reverse order, so the home outlives the
    // desktop whose processes use it.
    test::TempDir m_home;
    IsolatedDesktop m_desktop;
};

TEST_F(ApplicationInstallation, theBuiltCopyInstallsItselfAndTheInstalledCopyServes) {
    auto first = m_desktop.start(kBundle + kExecutable, home());
    ASSERT_EQ(first->waitExit(120s), 0) << "the first copy hands over and ends";

    ASSERT_TRUE(fs::is_directory(installed()));
    EXPECT_EQ(ConnectorInstallation::identity(installed()), ConnectorInstallation::identity(kBundle));
    const auto entry = test::readFile(home() + "/.local/share/applications/" + DesktopEntry::kFileName);
    // The path contains a blank, so Exec needs the quotes. The newline at the end pins the whole
    // value, so an added argument would fail the match.
    EXPECT_NE(entry.find("Exec=\"" + installed() + kExecutable + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Icon=" + installed() + "/Contents/Resources/AppIcon.svg\n"), std::string::npos) << entry;

    std::vector<pid_t> copies;
    // Each poll stores its snapshot in copies, so on success it holds exactly the one pid read
    // below.
    ASSERT_TRUE(eventually([&] { return (copies = m_desktop.running(installed() + kExecutable)).size() == 1; }, 30s));
    const pid_t serving = copies.front();
    EXPECT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
    std::optional<pid_t> runtime;
    ASSERT_TRUE(eventually([&] { return (runtime = runtimeOf(home())).has_value(); }, 90s)) << "no runtime status";
    EXPECT_TRUE(eventually([&] { return showsWindow(serving); }, 30s));

    // Started again, the built copy (the same build) ends the serving copy politely and hands
    // over to the installed copy once more; the runtime runs on.
    auto again = m_desktop.start(kBundle + kExecutable, home(), true);
    // Read while it runs, so that its log never fills the pipe.
    ASSERT_TRUE(again->runUntil([&] { return again->poll(); }, 120s)) << again->err();
    ASSERT_EQ(again->exitStatus(), 0) << again->err();
    EXPECT_TRUE(eventually([&] { return proc::ProcFs().isGone(serving); }, 10s));
    // A count of one is not enough, since the old copy alone would satisfy it; the pid must differ
    // too.
    ASSERT_TRUE(eventually(
        [&] {
            copies = m_desktop.running(installed() + kExecutable);
            return copies.size() == 1 && copies.front() != serving;
        },
        30s))
        << "the desktop runs:\n"
        << m_desktop.processes() << "the second start logged:\n"
        << again->err();
    EXPECT_TRUE(eventually([&] { return showsWindow(copies.front()); }, 30s));
    EXPECT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
    // The old pid must still be alive and the status must still name it, which rules out a runtime
    // restarted during the hand-over.
    EXPECT_TRUE(m_desktop.holdsInnerPid(std::to_string(*runtime))) << "the runtime keeps running through the hand-over";
    EXPECT_EQ(runtimeOf(home()), runtime);
}

TEST_F(ApplicationInstallation, aNewerInstalledCopyIsActivatedOverTheSessionBus) {
    // The installed copy is one build newer than the built one.
    fs::create_directories(home() + "/Applications");
    copyBundle(kBundle, installed());
    const std::string plist = installed() + "/Contents/Info.plist";
    std::string text = test::readFile(plist);
    const auto build = ConnectorInstallation::identity(kBundle).build;
    // With build 41, the first "<string>41</string>" becomes "<string>42</string>". The search
    // matches the value and not its key, so the identity check below confirms that the build
    // number was the one changed.
    const std::string from = "<string>" + std::to_string(build) + "</string>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "<string>" + std::to_string(build + 1) + "</string>");
    std::ofstream(plist, std::ios::trunc) << text;
    // Sealing comes after the edit, because the seal has to cover the changed plist. The temporary
    // stream above has already closed and flushed the file.
    test::sealWith(installed(), test::productTeam());
    ASSERT_EQ(ConnectorInstallation::identity(installed()).build, build + 1);

    auto serving = m_desktop.start(installed() + kExecutable, home(), true);
    std::vector<pid_t> copies;
    ASSERT_TRUE(eventually([&] { return (copies = m_desktop.running(installed() + kExecutable)).size() == 1; }, 30s));
    // Lock and window must be there before the built copy starts, so that it meets a copy that is
    // fully up.
    ASSERT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
    ASSERT_TRUE(eventually([&] { return showsWindow(copies.front()); }, 30s));

    auto built = m_desktop.start(kBundle + kExecutable, home());
    ASSERT_EQ(built->waitExit(120s), 0) << "the older copy gives way and ends";
    EXPECT_TRUE(
        serving->runUntil([&] { return serving->err().find("activated by another copy") != std::string::npos; }, 10s))
        << serving->err();
    EXPECT_FALSE(serving->poll()) << "the serving copy keeps running";
    // Comparing the pid lists shows that the serving copy was neither replaced nor joined by a
    // second one.
    EXPECT_EQ(m_desktop.running(installed() + kExecutable), copies);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, build + 1) << "never downgraded";
}

}  // namespace
}  // namespace vessik
