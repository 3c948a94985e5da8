#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "common/StrictJson.h"
#include "platform/codesign/SignedBundles.h"
#include "platform/proc/ProcFs.h"
#include "support/LoopbackPort.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"
#include "updates/BundleCopy.h"
#include "updates/ConnectorInstallation.h"
#include "updates/DesktopEntry.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kExecutable = "/Contents/MacOS/Vessik Connector";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string linkOf(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

std::string run(const std::vector<std::string>& argv) {
    ChildRequest request;
    request.program = argv[0];
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.timeout = 10s;
    return runChild(request).output;
}

// The pid that the process has inside its namespace, which is what its windows name.
std::string innerPid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:")) continue;
        return line.substr(line.find_last_of(" \t") + 1);
    }
    return {};
}

// The application's processes run in a PID namespace of their own, with a session bus of their
// own: every copy scans the processes it can see, and this test must neither see nor end the
// copies of other tests running at the same time. Everything in it dies with it.
class IsolatedDesktop {
public:
    IsolatedDesktop() {
        test::ProcessLaunch launch;
        launch.argv = {"/usr/bin/unshare",     "--pid",     "--fork",   "--mount-proc",     "--kill-child",
                       "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
        launch.input = test::Stream::null;
        launch.killedWithTest = true;
        m_holder = std::make_unique<test::SpawnedProcess>(launch);
        m_holder->runUntil([&] { return m_holder->out().find('\n') != std::string::npos; }, 10s);
        m_bus = m_holder->out().substr(0, m_holder->out().find('\n'));
        const auto children = proc::ProcFs().children(m_holder->pid());
        if (!children.empty()) m_init = children.front();
    }

    bool ready() const { return m_init > 0 && !m_bus.empty(); }

    std::unique_ptr<test::SpawnedProcess> start(const std::string& program, const std::string& home,
                                                bool keepErrors = false) {
        test::ProcessLaunch launch;
        launch.argv = {"/usr/bin/nsenter", "--target", std::to_string(m_init), "--pid", "--mount", "--", program};
        launch.environment = std::vector<std::string>{
            "PATH=/usr/bin:/bin",
            "HOME=" + home,
            "LANG=C.UTF-8",
            "DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "DBUS_SESSION_BUS_ADDRESS=" + m_bus,
            "XDG_RUNTIME_DIR=" + home + "/run",
            "VESSIK_PEER_LISTEN_PORT=" + std::to_string(test::freeTcpPort()),
            "QT_LOGGING_RULES=vessik.*.info=true",
        };
        launch.input = test::Stream::null;
        launch.output = test::Stream::null;
        launch.error = keepErrors ? test::Stream::pipe : test::Stream::null;
        return std::make_unique<test::SpawnedProcess>(launch);
    }

    bool holds(pid_t pid) const {
        const auto ours = linkOf("/proc/" + std::to_string(m_init) + "/ns/pid");
        return !ours.empty() && linkOf("/proc/" + std::to_string(pid) + "/ns/pid") == ours;
    }

    // Living processes of this desktop that run `executable`.
    std::vector<pid_t> running(const std::string& executable) const {
        const proc::ProcFs procfs;
        std::vector<pid_t> found;
        for (const pid_t pid : procfs.processes()) {
            const auto snapshot = procfs.snapshot(pid);
            if (snapshot && snapshot->executable == executable && holds(pid)) found.push_back(pid);
        }
        return found;
    }

    // Whether a living process of this desktop has `inner` as its pid there (status files name
    // processes by that pid).
    bool holdsInnerPid(const std::string& inner) const {
        const proc::ProcFs procfs;
        for (const pid_t pid : procfs.processes()) {
            if (holds(pid) && procfs.identity(pid) && innerPid(pid) == inner) return true;
        }
        return false;
    }

private:
    std::unique_ptr<test::SpawnedProcess> m_holder;
    pid_t m_init = -1;
    std::string m_bus;
};

// Whether the process shows a mapped top-level window of the application.
bool showsWindow(pid_t pid) {
    const std::string inner = innerPid(pid);
    if (inner.empty()) return false;
    const std::string tree = run({"/usr/bin/xwininfo", "-root", "-tree"});
    const std::regex windowLine(R"re(^\s*(0x[0-9a-f]+) "Vessik Connector": \(")re");
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, windowLine)) continue;
        const std::string id = match[1];
        if (run({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}).find("= " + inner + "\n") == std::string::npos) continue;
        if (run({"/usr/bin/xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
}

bool interfaceLockHeld(const std::string& home) {
    const std::string path = home + "/.local/share/Vessik Connector/interface.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::optional<pid_t> runtimeOf(const std::string& home) {
    std::ifstream file(home + "/.vessik/peer-direct-v1/desktop/status.json");
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        const auto status = json::parseObject(text);
        return json::requireInteger<int32_t>(status, "pid");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class ApplicationInstallation : public ::testing::Test {
protected:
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

    test::TempDir m_home;
    IsolatedDesktop m_desktop;
};

TEST_F(ApplicationInstallation, theBuiltCopyInstallsItselfAndTheInstalledCopyServes) {
    auto first = m_desktop.start(kBundle + kExecutable, home());
    ASSERT_EQ(first->waitExit(120s), 0) << "the first copy hands over and ends";

    ASSERT_TRUE(fs::is_directory(installed()));
    EXPECT_EQ(ConnectorInstallation::identity(installed()), ConnectorInstallation::identity(kBundle));
    const auto entry = test::readFile(home() + "/.local/share/applications/" + DesktopEntry::kFileName);
    EXPECT_NE(entry.find("Exec=\"" + installed() + kExecutable + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Icon=" + installed() + "/Contents/Resources/AppIcon.svg\n"), std::string::npos) << entry;

    std::vector<pid_t> copies;
    ASSERT_TRUE(eventually([&] { return (copies = m_desktop.running(installed() + kExecutable)).size() == 1; }, 30s));
    const pid_t serving = copies.front();
    EXPECT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
    std::optional<pid_t> runtime;
    ASSERT_TRUE(eventually([&] { return (runtime = runtimeOf(home())).has_value(); }, 90s)) << "no runtime status";
    EXPECT_TRUE(eventually([&] { return showsWindow(serving); }, 30s));

    // Started again, the built copy (the same build) ends the serving copy politely and hands
    // over to the installed copy once more; the runtime runs on.
    auto again = m_desktop.start(kBundle + kExecutable, home());
    ASSERT_EQ(again->waitExit(120s), 0);
    EXPECT_TRUE(eventually([&] { return proc::ProcFs().isGone(serving); }, 10s));
    ASSERT_TRUE(eventually(
        [&] {
            copies = m_desktop.running(installed() + kExecutable);
            return copies.size() == 1 && copies.front() != serving;
        },
        30s));
    EXPECT_TRUE(eventually([&] { return showsWindow(copies.front()); }, 30s));
    EXPECT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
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
    const std::string from = "<string>" + std::to_string(build) + "</string>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "<string>" + std::to_string(build + 1) + "</string>");
    std::ofstream(plist, std::ios::trunc) << text;
    test::sealWith(installed(), test::productTeam());
    ASSERT_EQ(ConnectorInstallation::identity(installed()).build, build + 1);

    auto serving = m_desktop.start(installed() + kExecutable, home(), true);
    std::vector<pid_t> copies;
    ASSERT_TRUE(eventually([&] { return (copies = m_desktop.running(installed() + kExecutable)).size() == 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return interfaceLockHeld(home()); }, 30s));
    ASSERT_TRUE(eventually([&] { return showsWindow(copies.front()); }, 30s));

    auto built = m_desktop.start(kBundle + kExecutable, home());
    ASSERT_EQ(built->waitExit(120s), 0) << "the older copy gives way and ends";
    EXPECT_TRUE(
        serving->runUntil([&] { return serving->err().find("activated by another copy") != std::string::npos; }, 10s))
        << serving->err();
    EXPECT_FALSE(serving->poll()) << "the serving copy keeps running";
    EXPECT_EQ(m_desktop.running(installed() + kExecutable), copies);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, build + 1) << "never downgraded";
}

}  // namespace
}  // namespace vessik
