#include <filesystem>
#include <set>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include "FloatingFixture.h"
#include "companion/ConnectorQuibFloatingView.h"
#include "companion/ConnectorQuibPet.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibTransparentWebView.h"
#include <QWebEnginePage>
#include "companion/QuibCompositor.h"
#include "support/SpawnedProcess.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FloatingRig;

std::string run(const std::vector<std::string>& argv) {
    test::SpawnedProcess process({.argv = argv, .input = test::Stream::null});
    process.finish(10s);
    return process.out();
}

std::string windowId(QWidget* widget) { return std::to_string(static_cast<unsigned long>(widget->winId())); }

bool mapped(QWidget* widget) {
    return run({"/usr/bin/xwininfo", "-id", windowId(widget)}).find("Map State: IsViewable") != std::string::npos;
}

// Where the X server has the window: its absolute upper-left corner.
QPoint serverOrigin(QWidget* widget) {
    std::string info = run({"/usr/bin/xwininfo", "-id", windowId(widget)});
    auto read = [&](const std::string& label) {
        auto at = info.find(label);
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + label.size()));
    };
    return {read("Absolute upper-left X:"), read("Absolute upper-left Y:")};
}

void spin(std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    test::spinUntil(done, limit);
}

std::filesystem::path screenshotFolder() {
    std::filesystem::path folder = std::filesystem::path(VESSIK_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    return folder;
}

// A striped ordinary window behind the panel, so a screenshot shows what the panel lets through.
class Backdrop : public QWidget {
public:
    Backdrop() {
        setWindowFlags(Qt::FramelessWindowHint);
        setGeometry(0, 0, 1920, 1080);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        for (int x = 0; x < width(); x += 40)
            painter.fillRect(x, 0, 20, height(), (x / 40) % 2 ? QColor(230, 120, 40) : QColor(40, 90, 200));
    }
};

// Each test owns an X server of its own, so that no other test's compositor or windows (the
// suite runs in parallel on the session's shared server) change what it sees.
class FloatingX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QCoreApplication::instance()) << "one test per process";
        m_server = std::make_unique<test::SpawnedProcess>(test::ProcessLaunch{
            .argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
            .input = test::Stream::null,
            .ackPipe = true,
            .killedWithTest = true});
        ASSERT_TRUE(m_server->runUntil([&] { return m_server->ack().find('\n') != std::string::npos; }, 20s))
            << "Xvfb did not start: " << m_server->err();
        std::string display = ":" + m_server->ack().substr(0, m_server->ack().find('\n'));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        test::ensureFloatingApplication();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "not on X11";
    }
    void startCompositor() {
        m_compositor = std::make_unique<test::SpawnedProcess>(
            test::ProcessLaunch{.argv = {"/usr/bin/xcompmgr"}, .input = test::Stream::null});
        ASSERT_TRUE(test::spinUntil([] { return QuibCompositor::running(); }, 10s)) << "xcompmgr did not start";
    }
    void stopCompositor() {
        m_compositor.reset();
        ASSERT_TRUE(test::spinUntil([] { return !QuibCompositor::running(); }, 10s));
    }
    // The server stays up until the process ends: the application, which lives as long as the
    // process, must not see its display go away.
    void TearDown() override {
        m_compositor.reset();
        test::keepUntilExit(std::move(m_server));
    }

    void balloonEpisode(bool wander);

    std::unique_ptr<test::SpawnedProcess> m_server;
    std::unique_ptr<test::SpawnedProcess> m_compositor;
};

TEST_F(FloatingX11, ThePanelFloatsOnEveryDesktopOutOfTheTaskbarWithoutFocusAndMovesWhenDragged) {
    startCompositor();
    Backdrop backdrop;
    backdrop.show();
    FloatingRig rig(false, true, true);
    ConnectorQuibPanel* panel = rig.controller->panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(test::spinUntil([&] { return mapped(panel); }, 10s)) << "the panel was not mapped";

    std::string properties = run({"/usr/bin/xprop", "-id", windowId(panel)});
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_NE(properties.find(state), std::string::npos) << state << "\n" << properties;
    EXPECT_NE(properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << properties;
    EXPECT_NE(properties.find("Client accepts input or input focus: False"), std::string::npos) << properties;
    EXPECT_EQ(QGuiApplication::focusWindow() == panel->windowHandle(), false);

    // The pointer over the panel brings up its menu button; the screenshot shows the stripes
    // through the panel and the button on top.
    QRect frame = panel->geometry();
    run({"/usr/bin/xdotool", "mousemove", std::to_string(frame.center().x()), std::to_string(frame.center().y())});
    auto* view = panel->findChild<ConnectorQuibFloatingView*>();
    ASSERT_TRUE(test::spinUntil([&] { return view->hovered(); }, 5s));
    EXPECT_TRUE(rig.controller->hover());
    spin(500ms);
    QImage shot = QGuiApplication::primaryScreen()
                      ->grabWindow(0, frame.x() - 40, frame.y() - 40, frame.width() + 80, frame.height() + 80)
                      .toImage();
    shot.save(QString::fromStdString((screenshotFolder() / "floating-panel-composited.png").string()));
    // The middle of the panel shows the backdrop's stripes, not black.
    QColor middle = shot.pixelColor(40 + frame.width() / 2, 40 + frame.height() / 2);
    EXPECT_TRUE(middle == QColor(230, 120, 40) || middle == QColor(40, 90, 200)) << middle.name().toStdString();
    QColor button = shot.pixelColor(40 + frame.width() - 8 - 12, 40 + 8 + 12);
    EXPECT_NE(button, middle) << "the menu button is drawn";
    run({"/usr/bin/xdotool", "mousemove", "10", "10"});
    ASSERT_TRUE(test::spinUntil([&] { return !view->hovered(); }, 5s));

    // The drag as the pet's view carries it out: a press, the drag start, the view moving the
    // window with the pointer, the release.
    rig.model->onPointerInteraction(true);
    rig.model->onDesktopDragStart();
    QPoint from = serverOrigin(panel);
    panel->move(from.x() - 300, from.y() - 200);
    ASSERT_TRUE(test::spinUntil([&] { return serverOrigin(panel) == QPoint(from.x() - 300, from.y() - 200); }, 5s));
    EXPECT_FALSE(rig.storedFrame()) << "nothing stored during the press";
    rig.model->onPointerInteraction(false);
    EXPECT_EQ(rig.storedFrame(),
              "{{" + std::to_string(from.x() - 300) + ", " + std::to_string(from.y() - 200) + "}, {240, 260}}");

    // The compositor goes away: the panel leaves the screen at the next tick and the model keeps
    // its display right.
    stopCompositor();
    ASSERT_TRUE(test::spinUntil([&] { return !panel->isVisible(); }, 5s));
    ASSERT_TRUE(test::spinUntil([&] { return !mapped(panel); }, 5s));
    EXPECT_TRUE(rig.model->hasDisplayRight(rig.controller->endpointWindow()));
    startCompositor();
    ASSERT_TRUE(test::spinUntil([&] { return mapped(panel); }, 5s)) << "shown again with a compositor";
    properties = run({"/usr/bin/xprop", "-id", windowId(panel)});
    EXPECT_NE(properties.find("_NET_WM_STATE_STICKY"), std::string::npos) << "states set again on each showing";
}

TEST_F(FloatingX11, WithoutACompositorThePanelIsNeverMapped) {
    ASSERT_FALSE(QuibCompositor::running());
    FloatingRig rig(false, true, true);
    spin(500ms);
    ASSERT_TRUE(rig.controller->panel());
    EXPECT_FALSE(rig.controller->panel()->isVisible());
    EXPECT_FALSE(rig.controller->panel()->testAttribute(Qt::WA_WState_Created) && mapped(rig.controller->panel()));
    EXPECT_TRUE(rig.model->foreground());
    EXPECT_TRUE(rig.model->hasDisplayRight(rig.controller->endpointWindow()));
}

// A window below the panel that counts the presses it gets.
class PressCounter : public Backdrop {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// The panel takes the pointer only where the page draws the companion and where its menu button
// sits: a click on an empty part reaches the window below.
TEST_F(FloatingX11, AClickBesideTheDrawnCompanionReachesTheWindowBelow) {
    startCompositor();
    PressCounter below;
    below.show();
    FloatingRig rig(false, true, true, QString(VESSIK_QUIB_RENDERER_DIR));
    ConnectorQuibPanel* panel = rig.controller->panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(test::spinUntil([&] { return mapped(panel); }, 10s)) << "the panel was not mapped";
    auto* pet = panel->findChild<ConnectorQuibPet*>();
    ASSERT_TRUE(pet && pet->webView());
    ASSERT_TRUE(test::spinUntil([&] { return pet->coordinator()->ready() && panel->inputRegion(); }, 30s))
        << "the page never said where it draws";
    spin(300ms);
    const QRect frame = panel->geometry();
    auto clickAt = [](const QPoint& at) {
        run({"/usr/bin/xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    };

    // The lower left corner is empty: the click goes through.
    clickAt(frame.bottomLeft() + QPoint(12, -12));
    EXPECT_TRUE(test::spinUntil([&] { return below.presses == 1; }, 5s)) << "the panel swallowed the click";
    // The companion itself keeps its clicks.
    clickAt(frame.center());
    spin(500ms);
    EXPECT_EQ(below.presses, 1) << "a click on the companion went through";
    // The menu button's corner still answers the pointer.
    run({"/usr/bin/xdotool", "mousemove", "10", "10"});
    auto* view = panel->findChild<ConnectorQuibFloatingView*>();
    ASSERT_TRUE(test::spinUntil([&] { return !view->hovered(); }, 5s));
    const QPoint button = view->menuButton()->mapToGlobal(view->menuButton()->rect().center());
    run({"/usr/bin/xdotool", "mousemove", std::to_string(button.x()), std::to_string(button.y())});
    EXPECT_TRUE(test::spinUntil([&] { return view->hovered(); }, 5s)) << "the menu button's corner lets the pointer through";
}

// A balloon episode of the real page, begun by a real double click; with `wander` the pointer
// crosses the travelling panel and leaves it while the episode runs, as a user's would.
void FloatingX11::balloonEpisode(bool wander) {
    startCompositor();
    Backdrop backdrop;
    backdrop.show();
    FloatingRig rig(false, true, true, QString(VESSIK_QUIB_RENDERER_DIR));
    ConnectorQuibPanel* panel = rig.controller->panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(test::spinUntil([&] { return mapped(panel); }, 10s)) << "the panel was not mapped";
    auto* pet = panel->findChild<ConnectorQuibPet*>();
    ASSERT_TRUE(pet && pet->webView());
    ASSERT_TRUE(test::spinUntil([&] { return pet->coordinator()->ready(); }, 30s));
    spin(500ms);
    const QSize rest = panel->size();
    std::string phases;
    std::string posted;
    pet->webView()->onMessage = [&posted, relay = pet->webView()->onMessage](const json::Json& body) {
        if (body.is_object() && body.value("type", "") == "desktopBalloon") posted += body.value("phase", "?") + " ";
        relay(body);
    };
    // Where each frame put the panel, and once it has travelled, where the X server has it and a
    // picture of the screen. The wait below polls nothing that blocks the event loop: a child
    // process per poll (forking the sanitized host is slow) held back the page's messages, and
    // with them the episode's end, for many seconds.
    std::set<std::pair<int, int>> places;
    bool pictured = false;
    rig.model->onDesktopBalloonFrame = [&phases, &places, &pictured, panel,
                                        relay = rig.model->onDesktopBalloonFrame](const json::Json& message) {
        phases += message.value("phase", "?") + " ";
        relay(message);
        if (message.value("phase", "") != "frame") return;
        places.insert({panel->x(), panel->y()});
        if (!pictured && places.size() > 2) {
            const QPoint origin = serverOrigin(panel);
            places.insert({origin.x(), origin.y()});
            QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
                QString::fromStdString((screenshotFolder() / "balloon-episode.png").string()));
            pictured = true;
        }
    };

    // What the page holds now, and how far its clock has come.
    auto pageState = [&] {
        QString state;
        bool answered = false;
        pet->webView()->page()->runJavaScript("JSON.stringify(document.documentElement.dataset) + ' at ' + "
                                              "Math.round(performance.now()) + ' ' + document.visibilityState",
                                              [&](const QVariant& v) {
                                                  state = v.toString();
                                                  answered = true;
                                              });
        test::spinUntil([&] { return answered; }, 5s);
        return answered ? state.toStdString() : std::string("(no answer)");
    };

    // A double click on the companion takes it out for a ride over the screen.
    const QPoint centre = panel->geometry().center();
    run({"/usr/bin/xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "--repeat",
         "2", "--delay", "80", "1"});
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller->motionActive(); }, 10s))
        << "no episode began: posted " << posted << " page " << pageState() << " input "
        << (panel->inputRegion() ? panel->inputRegion()->boundingRect().width() : -1);
    EXPECT_EQ(panel->size(), QSize(480, 520));
    if (wander) {
        for (int step = 0; step < 6; ++step) {
            const QPoint at = panel->geometry().center() + QPoint((step % 3 - 1) * 60, (step % 2) * 50 - 25);
            run({"/usr/bin/xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y())});
            spin(60ms);
        }
        run({"/usr/bin/xdotool", "mousemove", "10", "10"});
    }
    test::spinUntil([&] { return !rig.controller->motionActive(); }, 10s);
    EXPECT_FALSE(rig.controller->motionActive())
        << "the episode did not end: " << phases << " posted " << posted << " page " << pageState()
        << " hidden " << pet->webView()->isHidden() << " interacting " << rig.controller->pointerInteracting()
        << " allowed " << rig.controller->displayAllowed() << " status " << rig.model->status() << " visible "
        << rig.model->visible(rig.controller->endpointWindow(), pet->coordinator()->id(),
                              ConnectorQuibPresentation::personal);
    EXPECT_GT(places.size(), 2u) << "the panel did not travel";
    EXPECT_EQ(panel->size(), rest);
    EXPECT_TRUE(mapped(panel));
    // The position it ended at is kept, once the episode is over.
    EXPECT_EQ(rig.storedFrame(), ConnectorQuibFloatingController::frameString(QRectF(panel->geometry())));
}

TEST_F(FloatingX11, ABalloonEpisodeOfTheRealPageCarriesThePanelAboutAndGivesItBackItsSize) { balloonEpisode(false); }

TEST_F(FloatingX11, ABalloonEpisodeEndsAndGivesThePanelBackItsSizeWhenThePointerCrossesThePanel) {
    balloonEpisode(true);
}

}  // namespace
}  // namespace vessik
