// The assembled application as a user meets it: a fresh home, an X server of the test's own with a
// compositing manager, the bundle's stand-in runtime with its companion. The floating companion is
// pictured in both languages; then the compositor, the application and the X server go away.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "IsolatedDesktop.h"
#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kExecutable = "/Contents/MacOS/Vessik Connector";
const QColor kStripeA(230, 120, 40);
const QColor kStripeB(40, 90, 200);

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string run(const std::vector<std::string>& argv) {
    test::SpawnedProcess process({.argv = argv, .input = test::Stream::null});
    process.finish(10s);
    return process.out();
}

// The floating panel's X window, mapped or not; none before the application made it.
std::optional<std::string> panelWindow() {
    const std::string found = run({"/usr/bin/xdotool", "search", "--name", "QUIB"});
    if (found.empty()) return std::nullopt;
    return found.substr(0, found.find('\n'));
}

bool panelMapped() {
    const auto window = panelWindow();
    return window && run({"/usr/bin/xwininfo", "-id", *window}).find("Map State: IsViewable") != std::string::npos;
}

QRect panelFrame(const std::string& window) {
    const std::string info = run({"/usr/bin/xwininfo", "-id", window});
    auto read = [&](const std::string& label) {
        const auto at = info.find(label);
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + label.size()));
    };
    return {read("Absolute upper-left X:"), read("Absolute upper-left Y:"), read("Width:"), read("Height:")};
}

// Each thread of a process as "name state wait-channel", for a failure's message: where a
// process that should have ended sits.
std::string threadsOf(pid_t pid) {
    std::string all;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto read = [&task](const char* name) {
            std::ifstream in(task.path() / name);
            std::string line;
            std::getline(in, line);
            return line;
        };
        const std::string stat = read("stat");
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        all += stat.substr(open + 1, close - open - 1) + " " + stat.substr(close + 2, 1) + " " + read("wchan") + "\n";
    }
    return all;
}

// A striped window under everything, so a picture shows what the panel lets through.
class Backdrop : public QWidget {
public:
    Backdrop() {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        setGeometry(0, 0, 1920, 1080);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), kStripeA);
        for (int x = 0; x < width(); x += 40) painter.fillRect(x, 0, 20, height(), kStripeB);
    }
};

class FloatingCompanionOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "the isolated desktop needs a PID namespace (root)";
        if (!fs::exists(kBundle + kExecutable)) GTEST_SKIP() << "the assembled bundle is missing";
        ASSERT_TRUE(m_desktop.ready());
        m_server = std::make_unique<test::SpawnedProcess>(
            test::ProcessLaunch{.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                         "-nolisten", "tcp", "-noreset"},
                                .input = test::Stream::null,
                                .output = test::Stream::null,
                                .error = test::Stream::null,
                                .ackPipe = true,
                                .killedWithTest = true});
        ASSERT_TRUE(m_server->runUntil([&] { return m_server->ack().find('\n') != std::string::npos; }, 20s));
        ::setenv("DISPLAY", (":" + m_server->ack().substr(0, m_server->ack().find('\n'))).c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        startCompositor();
    }

    void TearDown() override {
        m_compositor.reset();
        // An application of this process would lose its display with the server: both stay
        // until the process ends.
        if (QCoreApplication::instance()) test::keepUntilExit(std::move(m_server));
    }

    void startCompositor() {
        m_compositor = std::make_unique<test::SpawnedProcess>(test::ProcessLaunch{.argv = {"/usr/bin/xcompmgr"},
                                                                                  .input = test::Stream::null,
                                                                                  .output = test::Stream::null,
                                                                                  .error = test::Stream::null,
                                                                                  .killedWithTest = true});
        // xcompmgr claims the screen at once; nothing outside Qt tells when.
        std::this_thread::sleep_for(1s);
    }

    // A fresh home: the built copy installs itself and hands over; the installed copy is then
    // started directly, as the desktop entry starts it, and is the test's child.
    std::unique_ptr<test::SpawnedProcess> serveFromFreshHome(const std::string& language) {
        m_home = std::make_unique<test::TempDir>();
        fs::create_directories(home() + "/run");
        fs::permissions(home() + "/run", fs::perms::owner_all);
        const std::vector<std::string> extra{"LANG=" + language, "LC_ALL=" + language};
        auto first = m_desktop.start(kBundle + kExecutable, home(), false, extra);
        EXPECT_EQ(first->waitExit(120s), 0) << "the built copy hands over and ends";
        std::vector<pid_t> serving;
        EXPECT_TRUE(eventually([&] { return (serving = m_desktop.running(installedExecutable())).size() == 1; }, 30s));
        for (const pid_t pid : serving) {
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(eventually([&] { return proc::ProcFs().isGone(pid); }, 20s));
        }
        EXPECT_TRUE(eventually([] { return !panelMapped(); }, 10s));
        return m_desktop.start(installedExecutable(), home(), true, extra);
    }

    // The application's own process (the child is the namespace entry that waits for it).
    pid_t applicationPid() {
        std::vector<pid_t> serving;
        eventually([&] { return (serving = m_desktop.running(installedExecutable())).size() == 1; }, 30s);
        return serving.empty() ? -1 : serving.front();
    }

    std::string home() const { return m_home->file("home"); }
    std::string installedExecutable() const { return home() + "/Applications/Vessik Connector.app" + kExecutable; }

    test::IsolatedDesktop m_desktop;
    std::unique_ptr<test::TempDir> m_home;
    std::unique_ptr<test::SpawnedProcess> m_server;
    std::unique_ptr<test::SpawnedProcess> m_compositor;
};

TEST_F(FloatingCompanionOnX11, theCompanionFloatsTranslucentAboveTheDesktopInBothLanguages) {
    test::ensureWidgetApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Backdrop backdrop;
    backdrop.show();
    const fs::path pictures = fs::path(VESSIK_SCREENSHOT_DIR) / "companion";
    fs::create_directories(pictures);

    for (const std::string language : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
        auto application = serveFromFreshHome(language);
        ASSERT_TRUE(eventually(panelMapped, 120s)) << language << ": the panel was never mapped\n"
                                                   << application->err();
        const std::string window = *panelWindow();
        const std::string properties = run({"/usr/bin/xprop", "-id", window});
        for (const char* state :
             {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_NE(properties.find(state), std::string::npos) << state << "\n" << properties;
        EXPECT_NE(properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << properties;
        EXPECT_NE(properties.find("Client accepts input or input focus: False"), std::string::npos) << properties;

        // The page draws the companion in the middle; the corner lets the stripes through. Until
        // the page has painted, the panel is plain white: that is not the companion yet. The
        // companion roams the desktop meanwhile, so the panel is found again for every picture,
        // and a picture counts only when the panel stood still while it was taken.
        QRect frame;
        QImage shot;
        const bool drawn = eventually(
            [&] {
                frame = panelFrame(window);
                shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                if (panelFrame(window) != frame) return false;
                const QColor middle = shot.pixelColor(frame.center());
                return middle != kStripeA && middle != kStripeB && middle != QColor(Qt::white);
            },
            60s);
        const std::string name = language.substr(0, 2);
        shot.save(QString::fromStdString((pictures / ("application-" + name + ".png")).string()));
        shot.copy(frame.adjusted(-40, -40, 40, 40))
            .save(QString::fromStdString((pictures / ("application-panel-" + name + ".png")).string()));
        EXPECT_TRUE(drawn) << language << ": the companion was not drawn on the panel";
        const QColor corner = shot.pixelColor(frame.topLeft() + QPoint(3, frame.height() - 4));
        EXPECT_TRUE(corner == kStripeA || corner == kStripeB) << language << " " << corner.name().toStdString();

        // A polite end while the companion shows.
        const pid_t pid = applicationPid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        EXPECT_EQ(application->waitExit(30s), 0) << language << "\n" << application->err();
        EXPECT_TRUE(eventually([] { return !panelMapped(); }, 10s));
    }
}

TEST_F(FloatingCompanionOnX11, thePanelLeavesWithTheCompositorAndComesBackWithIt) {
    auto application = serveFromFreshHome("zh_CN.UTF-8");
    ASSERT_TRUE(eventually(panelMapped, 120s)) << application->err();
    const pid_t pid = applicationPid();

    m_compositor->kill(SIGKILL);
    m_compositor.reset();
    EXPECT_TRUE(eventually([] { return !panelMapped(); }, 10s)) << "the panel stayed without a compositor";
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(proc::ProcFs().isGone(pid)) << application->err();
    EXPECT_FALSE(panelMapped());

    startCompositor();
    EXPECT_TRUE(eventually(panelMapped, 30s)) << "the panel did not come back";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(application->waitExit(30s), 0) << application->err();
}

TEST_F(FloatingCompanionOnX11, anApplicationStartedBeforeTheCompositorShowsTheCompanionOnceItRuns) {
    m_compositor.reset();
    auto application = serveFromFreshHome("zh_CN.UTF-8");
    const pid_t pid = applicationPid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(10s);  // the stand-in publishes its companion meanwhile
    EXPECT_FALSE(panelMapped());

    startCompositor();
    EXPECT_TRUE(eventually(panelMapped, 60s)) << "the companion never came\n" << application->err();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(application->waitExit(30s), 0) << application->err();
}

TEST_F(FloatingCompanionOnX11, theXServerGoingAwayEndsTheApplicationButNotItsRuntime) {
    auto application = serveFromFreshHome("en_US.UTF-8");
    ASSERT_TRUE(eventually(panelMapped, 120s)) << application->err();
    const pid_t pid = applicationPid();
    ASSERT_GT(pid, 0);
    const auto runtime = test::runtimeOf(home());
    ASSERT_TRUE(runtime);

    m_compositor.reset();
    m_server->kill(SIGKILL);
    m_server.reset();
    EXPECT_TRUE(application->waitExit(30s).has_value()) << "the application hung without its display\n"
                                                        << threadsOf(pid) << application->err();
    EXPECT_TRUE(proc::ProcFs().isGone(pid));
    EXPECT_TRUE(m_desktop.holdsInnerPid(std::to_string(*runtime))) << "the runtime ended with the display";
}

}  // namespace
}  // namespace vessik
