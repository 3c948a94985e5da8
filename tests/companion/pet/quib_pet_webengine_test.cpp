// The real web view with the stand-in companion page, on a private X server so that whether a
// compositing manager runs is this test's own choice (the session's display is shared by tests
// running in parallel, some of which start one).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWebEnginePage>
#include <QWindow>

#include "../model/QuibModelFixture.h"
#include "companion/ConnectorQuibPet.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibCompositor.h"
#include "companion/QuibTransparentWebView.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"
#include "support/WebEngineTestSetting.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;

// The web engine's helper processes started by this test.
int webEngineChildren() {
    // Counts direct children only, by reading the status file of each entry in /proc. Entries
    // without one, or processes that end meanwhile, give no lines, so parent stays 0 and they are
    // not counted.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string name;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line;
            // The number follows a tab, which stol skips. The kernel cuts the process name to 15
            // characters, which is why the check below looks for a part of it and not the full
            // name.
            if (line.starts_with("PPid:")) parent = static_cast<pid_t>(std::stol(line.substr(5)));
        }
        if (parent == ::getpid() && name.find("QtWebEngine") != std::string::npos) ++count;
    }
    return count;
}

// One private X server per test process, up before the application that uses it.
QApplication& application() {
    // Both are static, so the first test to ask starts the server and the application and later
    // ones share them.
    static std::unique_ptr<SpawnedProcess> server;
    static QApplication* app = nullptr;
    if (app) return *app;
    ProcessLaunch launch;
    // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
    // so parallel test runs cannot collide on one. With -noreset it keeps its state when the last
    // client leaves.
    launch.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    launch.input = Stream::null;
    launch.output = Stream::null;
    launch.error = Stream::null;
    launch.ackPipe = true;
    launch.killedWithTest = true;
    server = std::make_unique<SpawnedProcess>(launch);
    // The number is complete only once its newline has come; reading earlier could take the 1 of
    // 12 for the whole answer.
    if (!server->runUntil([] { return server->ack().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
        throw std::runtime_error("private Xvfb did not start");
    // An answer of "7" and a newline becomes ":7". Both variables must be set before QApplication
    // is built, because Qt picks its platform and connects to the display there.
    qputenv("DISPLAY", (":" + server->ack().substr(0, server->ack().find('\n'))).c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    prepareWebEngine();
    // QApplication keeps references to argc and argv for as long as it lives, so they must not be
    // locals of this call.
    static int argc = 1;
    static char name[] = "quib_pet_webengine_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    return *app;
}

// A striped desktop, and a translucent frameless panel at (400, 200) holding one companion view
// of the stand-in page.
class PetPage : public ::testing::Test {
protected:
    // The application has to come first: no widget can exist without it, and it sets the display
    // that the compositor and the panel are to use.
    PetPage() : clock(std::make_shared<StandingQuibClock>()) {
        application();
        model = std::make_unique<ConnectorQuibModel>(temp.path() + "/state", clock);
        model->onDesktopFlightFrame = [this](const std::string& id, double progress, const std::string& phase) {
            flights.push_back({id, progress, phase});
        };
        model->onPointerInteraction = [this](bool pressed) { interactions.push_back(pressed); };
    }
    // The callbacks write to flights and interactions, which are declared after the panel and
    // would be destroyed before it. Resetting here takes down the panel, and the companion view it
    // owns, while the model and both lists still exist.
    ~PetPage() override {
        panel.reset();
        desktop.reset();
    }

    void startCompositor() {
        ProcessLaunch launch;
        launch.argv = {"/usr/bin/xcompmgr"};
        launch.input = Stream::null;
        launch.output = Stream::null;
        launch.error = Stream::null;
        launch.killedWithTest = true;
        compositor = std::make_unique<SpawnedProcess>(launch);
        // Waits until the compositor is detected, not merely started, since a companion made
        // before that gets no web view at first.
        ASSERT_TRUE(spinUntil([] { return QuibCompositor::running(); }, std::chrono::seconds(10)));
    }
    void showDesktop() {
        desktop = std::make_unique<QWidget>();
        desktop->setWindowFlag(Qt::FramelessWindowHint);
        desktop->setGeometry(0, 0, 1280, 800);
        desktop->setAutoFillBackground(true);
        QPalette palette;
        // One tile is 40 pixels wide, blue in the left 20 and yellow in the rest. The temporary
        // painter ends with its statement, so the image is finished before the brush takes it.
        QImage stripes(40, 40, QImage::Format_RGB32);
        stripes.fill(QColor("#f0c040"));
        QPainter(&stripes).fillRect(0, 0, 20, 40, QColor("#3050a0"));
        palette.setBrush(QPalette::Window, QBrush(stripes));
        desktop->setPalette(palette);
        desktop->show();
    }
    void showPet(ConnectorQuibPresentation presentation) {
        // The personal companion needs an active window, a published state and a lease that has
        // not run out; the guide needs none of these, only its switch.
        if (presentation == ConnectorQuibPresentation::personal) {
            model->activate(window);
            // The first poll finds no runtime and hides; the companion is published after it.
            ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
            model->publishCompanion("quib_1", Json{{"stage", "quib"}, {"satiety", 5}});
            model->setLease(Json{{"endpointId", "qep_x"}}, clock->monotonic() + std::chrono::hours(1));
        } else {
            model->setGuide(true);
        }
        panel = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // Must be set before the panel is first shown, because the native window is created with
        // or without an alpha channel.
        panel->setAttribute(Qt::WA_TranslucentBackground);
        panel->setGeometry(400, 200, 240, 260);
        // The panel is the parent and owns the view, so pet is a plain pointer that is valid only
        // as long as the panel is.
        pet = new ConnectorQuibPet(model.get(), window, presentation, QString(VESSIK_QUIB_RENDERER_DIR), panel.get());
        pet->setGeometry(0, 0, 240, 260);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    }
    // Makes the asynchronous call a blocking one by running the event loop until the callback has
    // delivered the value. It needs an existing web view, so it cannot be used in the tests
    // without a compositor.
    QVariant run(const QString& script) {
        QVariant result;
        bool done = false;
        pet->webView()->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(spinUntil([&] { return done; }, std::chrono::seconds(10))) << script.toStdString();
        return result;
    }
    // The page mirrors its state in data attributes of its root element. They are polled, because
    // a change made by the host reaches the page only some time later, and they are compared as
    // text, hence "2.8" and "true".
    bool pageSays(const QString& key, const QString& value) {
        return spinUntil([&] { return run("document.documentElement.dataset." + key).toString() == value; },
                         std::chrono::seconds(10));
    }

    // Declared first and so destroyed last, as the model keeps its state in a folder inside it.
    TempDir temp;
    std::shared_ptr<ManualQuibClock> clock;
    std::unique_ptr<ConnectorQuibModel> model;
    QUuid window = QUuid::createUuid();
    std::unique_ptr<SpawnedProcess> compositor;
    std::unique_ptr<QWidget> desktop;
    std::unique_ptr<QWidget> panel;
    ConnectorQuibPet* pet = nullptr;
    std::vector<std::tuple<std::string, double, std::string>> flights;
    std::vector<bool> interactions;
};

TEST_F(PetPage, thePagesFirstMessageArrivesAndTheStateReachesIt) {
    startCompositor();
    showDesktop();
    showPet(ConnectorQuibPresentation::personal);
    // The limit is generous because the engine's processes have to start and load the page first.
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(model->rendererAvailable());
    EXPECT_TRUE(pageSays("scale", "2.8"));
    EXPECT_TRUE(pageSays("mode", "active"));
    EXPECT_TRUE(pageSays("active", "true"));
    EXPECT_FALSE(pet->webView()->isHidden());
    EXPECT_TRUE(pet->webView()->pointerMonitorInstalled());
    EXPECT_GT(webEngineChildren(), 0);

    // Kept for a look: the companion over the striped desktop.
    QTest::qWait(500);
    const QString shots = QStringLiteral(VESSIK_BIN_DIR "/../screenshots");
    QDir().mkpath(shots);
    // Window 0 is the whole screen, so the picture holds what the compositor has blended, not just
    // the panel's own pixels.
    const QImage screen = panel->screen()->grabWindow(0).toImage();
    // The cut-out is the panel with a margin of 40 pixels on every side: 400 - 40 = 360 and 240 +
    // 80 = 320 across.
    screen.copy(360, 160, 320, 340).save(shots + "/quib-pet-personal.png");
    // A corner of the panel shows the desktop through it; the middle shows the companion.
    const QColor corner = screen.pixelColor(405, 205);
    // Exactly one of the two stripe colours is expected, so even a slight tint from the panel
    // would fail here.
    EXPECT_TRUE(corner == QColor("#f0c040") || corner == QColor("#3050a0")) << corner.name().toStdString();
    EXPECT_NE(screen.pixelColor(520, 330), QColor("#f0c040"));
}

// Scale 1.7 instead of 2.8 shows that the page was told which presentation it is in. The guide is
// not dragged through the pointer bridge, so nothing listens for presses.
TEST_F(PetPage, theGuideGetsItsOwnSurfaceAndNoPointerMonitor) {
    startCompositor();
    showPet(ConnectorQuibPresentation::guide);
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(pageSays("scale", "1.7"));
    EXPECT_TRUE(pageSays("mode", "active"));
    EXPECT_FALSE(pet->webView()->pointerMonitorInstalled());
}

TEST_F(PetPage, aFlightIsAnsweredAndReportedThroughTheBridge) {
    startCompositor();
    showPet(ConnectorQuibPresentation::personal);
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(pageSays("active", "true"));
    model->requestDesktopFlight("flight-1", 40, -20, 140);
    ASSERT_TRUE(spinUntil([&] { return !flights.empty() && std::get<2>(flights.back()) == "complete"; },
                          std::chrono::seconds(10)));
    // Progress may repeat but must not go back, and starting from 0 also rules out a negative
    // first value.
    double previous = 0;
    for (const auto& [id, progress, phase] : flights) {
        EXPECT_EQ(id, "flight-1");
        EXPECT_GE(progress, previous);
        EXPECT_LE(progress, 1.0);
        previous = progress;
    }
    flights.clear();
    // Without a lease the companion may not be shown, so the next flight must be refused. The
    // answer is compared without running the event loop, which means it has to come from within
    // the request itself.
    model->setLease(std::nullopt, std::nullopt);
    pet->coordinator()->update();
    model->requestDesktopFlight("flight-2", 40, -20, 140);
    EXPECT_EQ(flights, (std::vector<std::tuple<std::string, double, std::string>>{{"flight-2", 0.0, "cancelled"}}));
}

// The host keeps the panel enlarged until the page says an episode is over, so every end the page
// comes to is told, not only the one at the end of the ride.
TEST_F(PetPage, everyEndOfABalloonEpisodeIsToldToTheHost) {
    startCompositor();
    showPet(ConnectorQuibPresentation::personal);
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(pageSays("active", "true"));
    std::vector<Json> messages;
    model->onDesktopBalloonFrame = [&](const Json& message) { messages.push_back(message); };
    auto phaseOf = [](const Json& message) { return message.value("phase", std::string()); };
    // Only the first case leaves the begin message unanswered, so there the page has to give up by
    // itself. The others end a ride that is already under way.
    const struct {
        const char* name;
        bool configured;
        std::function<void()> end;
    } cases[] = {
        {"the host's answer comes too late", false, [] {}},
        {"the page is made inactive", true, [&] { run("window.vessik3D.setActive(false); true"); }},
        {"a drag begins", true, [&] { run("window.vessik3D.setDesktopDragging(true); true"); }},
        {"the host cancels", true, [&] { model->cancelDesktopBalloon(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // Undoes what the case before may have left behind: an inactive page or a drag still
        // switched on.
        run("window.vessik3D.setDesktopDragging(false); window.vessik3D.setActive(true); true");
        // A double click on the middle of the companion.
        run("var s = document.getElementById('stage'), r = s.getBoundingClientRect();"
            "s.dispatchEvent(new MouseEvent('dblclick', {clientX: r.left + r.width / 2,"
            " clientY: r.top + r.height / 2, bubbles: true})); true");
        // The script above can run again in the same page because it uses var; a second let of the
        // same name would be an error.
        ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }, std::chrono::seconds(10)));
        ASSERT_EQ(phaseOf(messages.front()), "begin");
        // The page chooses the id, and the host has to send the same one back with its answer.
        const std::string id = messages.front().value("id", std::string());
        if (c.configured) {
            // The centre is the middle of the panel on the 1280 x 800 screen: 400 + 120 = 520
            // across, and 800 - (200 + 130) = 470 when counted from the bottom edge.
            model->configureDesktopBalloon(
                Json{{"id", id}, {"width", 1280}, {"height", 800}, {"centerX", 520}, {"centerY", 470}});
            // Waiting for a frame makes sure that the end under test interrupts a running ride and
            // not one still being set up.
            ASSERT_TRUE(spinUntil([&] { return phaseOf(messages.back()) == "frame"; }, std::chrono::seconds(10)));
        }
        c.end();
        ASSERT_TRUE(spinUntil([&] { return phaseOf(messages.back()) == "complete"; }, std::chrono::seconds(10)));
        EXPECT_EQ(messages.back().value("id", std::string()), id);
        EXPECT_TRUE(pageSays("balloon", "none"));
    }
}

TEST_F(PetPage, aPressOnTheBodyDragsThePanelAndOneBesideItDoesNot) {
    startCompositor();
    showPet(ConnectorQuibPresentation::personal);
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(pageSays("active", "true"));
    // Events go to the native window, so they take the same way through Qt as real ones. Their
    // positions are relative to the panel.
    QWindow* handle = panel->windowHandle();
    const QPoint start = panel->pos();

    // The corner is transparent: the page says no, the press ends at once.
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(5, 5));
    // Two entries are the press and its end. Waiting for both lets the page's answer arrive before
    // the move, which would otherwise be tested against an undecided press.
    ASSERT_TRUE(spinUntil([&] { return interactions.size() == 2; }, std::chrono::seconds(10)));
    QTest::mouseMove(handle, QPoint(40, 40));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(panel->pos(), start);

    interactions.clear();
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(120, 130));
    // The hit answer comes back through the event loop, so the move is held until a yes is
    // recorded.
    ASSERT_TRUE(spinUntil(
        [&] {
            return pet->webView()->petPage()->pointer().drag() &&
                   pet->webView()->petPage()->pointer().drag()->hit == true;
        },
        std::chrono::seconds(10)));
    QTest::mouseMove(handle, QPoint(150, 140));
    // From (120, 130) to (150, 140) is (30, 10), well past the six points, and the panel follows
    // by the same amount.
    EXPECT_TRUE(spinUntil([&] { return panel->pos() == start + QPoint(30, 10); }, std::chrono::seconds(5)))
        << panel->pos().x() << "," << panel->pos().y();
    EXPECT_TRUE(pageSays("dragging", "true"));
    // Once the panel has moved by (30, 10), the pointer's place at (150, 140) is (120, 130) again
    // in panel coordinates.
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(120, 130));
    EXPECT_TRUE(pageSays("dragging", "false"));
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
}

TEST_F(PetPage, aNavigationAwayFromTheRendererFolderIsCancelled) {
    startCompositor();
    showPet(ConnectorQuibPresentation::personal);
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    const QUrl page = pet->webView()->url();
    ASSERT_TRUE(page.isLocalFile());
    run("location.href = 'https://example.com/'; true");
    run("location.href = 'file:///etc/hostname'; true");
    // A navigation that does not happen gives no signal to wait for, so both attempts simply get a
    // fixed time.
    QTest::qWait(1000);
    EXPECT_EQ(pet->webView()->url(), page);
    // The address alone could stay while the document is lost; the page's own object shows that it
    // is still loaded.
    EXPECT_EQ(run("typeof window.vessik3D").toString(), "object");
}

TEST_F(PetPage, withoutACompositorTheCompanionIsNeverShownAndNoWebEngineStarts) {
    // Also makes sure that no compositor from an earlier test is still running on the shared
    // server.
    ASSERT_FALSE(ConnectorQuibPet::transparencyAvailable());
    showPet(ConnectorQuibPresentation::personal);
    EXPECT_FALSE(model->rendererAvailable());
    EXPECT_EQ(pet->webView(), nullptr);
    // Time for an engine to start if one were wrongly asked for; only then does the count of
    // processes mean anything.
    QTest::qWait(1000);
    EXPECT_FALSE(pet->coordinator()->ready());
    EXPECT_FALSE(model->visible(window, pet->coordinator()->id(), ConnectorQuibPresentation::personal));
    EXPECT_EQ(webEngineChildren(), 0);
    // A flight asked for is cancelled at once, a balloon goes nowhere.
    model->requestDesktopFlight("flight-1", 40, -20, 140);
    EXPECT_EQ(flights, (std::vector<std::tuple<std::string, double, std::string>>{{"flight-1", 0.0, "cancelled"}}));
    model->configureDesktopBalloon(Json{{"phase", "begin"}});
    // Deleting a child takes it out of its parent, so the panel will not delete it again. This
    // also checks that a companion without a web view can be destroyed.
    delete pet;
    pet = nullptr;
}

TEST_F(PetPage, aCompositorThatComesLaterBringsThePageUp) {
    showDesktop();
    showPet(ConnectorQuibPresentation::personal);
    EXPECT_FALSE(model->rendererAvailable());
    EXPECT_EQ(pet->webView(), nullptr);
    // Nothing is called on the companion after this, so it has to notice the compositor by itself
    // and create its view then.
    startCompositor();
    ASSERT_TRUE(spinUntil([&] { return pet->webView() != nullptr; }, std::chrono::seconds(10)));
    EXPECT_TRUE(model->rendererAvailable());
    ASSERT_TRUE(spinUntil([&] { return pet->coordinator()->ready(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(pet->webView()->pointerMonitorInstalled());
    EXPECT_GT(webEngineChildren(), 0);
}

TEST_F(PetPage, asRootWithTheSandboxOnNoWebEngineStartsThoughACompositorRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    startCompositor();
    // Chromium would end the whole process here; the companion stays unseen instead.
    const QByteArray sandbox = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    // The environment belongs to the whole process, so the setting is put back right after
    // showPet. A failed assertion in there returns only from showPet, so the line that restores it
    // still runs.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    showPet(ConnectorQuibPresentation::personal);
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", sandbox);
    EXPECT_FALSE(model->rendererAvailable());
    EXPECT_EQ(pet->webView(), nullptr);
    EXPECT_EQ(webEngineChildren(), 0);
    delete pet;
    pet = nullptr;
}

TEST(PetWebEngine, startsForAnyUserButRootOnlyWithItsSandboxSwitchedOff) {
    struct Case {
        uid_t user;
        std::vector<std::pair<QString, QString>> environment;
        bool starts;
    };
    // The user and the environment are passed in, so the rule for root can be tested from any
    // account. The last two cases differ by an ending only: the flag must match as a whole word,
    // so --no-sandboxes does not count as --no-sandbox.
    const std::vector<Case> cases{
        {1000, {}, true},
        {0, {}, false},
        {0, {{"QTWEBENGINE_DISABLE_SANDBOX", "1"}}, true},
        {0, {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox"}}, true},
        {0, {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandboxes"}}, false},
    };
    for (const auto& [user, settings, starts] : cases) {
        QProcessEnvironment environment;
        for (const auto& [name, value] : settings) environment.insert(name, value);
        EXPECT_EQ(ConnectorQuibPet::webEngineCanStart(user, environment), starts)
            << user << " " << environment.toStringList().join(' ').toStdString();
    }
}

// Does the work of showPet by hand, because the companion must be given a renderer folder without
// a page in it, here the test's temporary one.
TEST_F(PetPage, aMissingPageLeavesTheViewEmptyAndNeverReady) {
    startCompositor();
    model->activate(window);
    model->publishCompanion("quib_1", Json{{"stage", "quib"}, {"satiety", 5}});
    model->setLease(Json{{"endpointId", "qep_x"}}, clock->monotonic() + std::chrono::hours(1));
    panel = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
    panel->setGeometry(400, 200, 240, 260);
    pet = new ConnectorQuibPet(model.get(), window, ConnectorQuibPresentation::personal, QString(temp.path().c_str()),
                               panel.get());
    pet->setGeometry(0, 0, 240, 260);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    QTest::qWait(500);
    EXPECT_FALSE(pet->coordinator()->ready());
    // The view itself exists, since a compositor is running; only its page was never loaded.
    EXPECT_TRUE(pet->webView()->url().isEmpty());
    // Nothing answers the hit test, so a press ends at once and never moves the panel.
    const QPoint start = panel->pos();
    QTest::mousePress(panel->windowHandle(), Qt::LeftButton, {}, QPoint(120, 130));
    EXPECT_TRUE(spinUntil([&] { return interactions.size() == 2; }, std::chrono::seconds(5)));
    // A way of (40, 30) is 50 points, so the panel would follow if the press were still open.
    QTest::mouseMove(panel->windowHandle(), QPoint(160, 160));
    QTest::mouseRelease(panel->windowHandle(), Qt::LeftButton, {}, QPoint(160, 160));
    EXPECT_EQ(panel->pos(), start);
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vessik::test
