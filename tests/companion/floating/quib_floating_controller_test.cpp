/*
 * Checks when the floating panel shows, where it rests, when it roams and what it stores. Tests
 * act through the controller, the model's page callbacks or the fake desktop events, then call
 * tick() where the controller should judge the new state. The rig's clock moves only by advance(),
 * so pauses and deadlines are compared exactly. Flights need the test's help: the page record only
 * notes the request, and followFlight() plays the page's frames back to the controller. After the
 * foreground or the panel's window was given up, the display must be granted again before a tick
 * can show the panel.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "FloatingFixture.h"
#include "companion/ConnectorQuibFloatingView.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FloatingRig;
using Controller = ConnectorQuibFloatingController;
using Json = json::Json;

constexpr const char* kEpisode = "0d4c7a52-5a8e-4f55-9a51-0f3f0fd2b1a7";

// The resting corner of the rig's screen: 24 from the right, 40 above the bottom.
const QRect kCorner(1920 - 264, 30 + 1050 - 300, 240, 260);

TEST(QuibFloatingController, FirstStartShowsThePanelInTheCornerAndWaits25SecondsToRoam) {
    FloatingRig rig;
    ASSERT_TRUE(rig.shown());
    EXPECT_EQ(rig.frame(), kCorner);
    EXPECT_TRUE(rig.controller->enabled());
    EXPECT_EQ(rig.model->activeWindow(), rig.controller->endpointWindow());
    EXPECT_TRUE(rig.model->foreground());

    // Stops 100 ms short of the 25 second wait; the 200 ms below carry the clock past it.
    rig.advance(24'900ms);
    rig.tick();
    EXPECT_TRUE(rig.page.flights.empty());
    // A destination takes two draws, x then y. Zero is the low end of each range, here x 12 and y
    // 30 + 12 = 42.
    rig.draws = {0.0, 0.0};
    rig.advance(200ms);
    rig.tick();
    ASSERT_EQ(rig.page.flights.size(), 1u);
    const auto& flight = rig.page.flights[0];
    // To the top-left corner of the usable area inset by 12; the page measures y upward.
    EXPECT_EQ(flight.dx, 12 - kCorner.x());
    // The panel rises from y 780 to 42, so dy is +738 on the page, while dx is 12 - 1656 = -1644.
    EXPECT_EQ(flight.dy, -(30 + 12 - kCorner.y()));
    // The way is about 1802 pixels long. At the 9 pixels per millisecond that the 1000-pixel case
    // in the next test works out to, it would take about 200 ms, so that rate does not hold for
    // the longest flights.
    EXPECT_EQ(flight.durationMs, 140);
    ASSERT_TRUE(rig.controller->flightPlan());
    EXPECT_EQ(rig.controller->flightPlan()->id, flight.id);
    // The id must survive a round trip through QUuid unchanged, which pins the lower-case form
    // without braces.
    EXPECT_EQ(QUuid::fromString(QString::fromStdString(flight.id)).toString(QUuid::WithoutBraces).toStdString(),
              flight.id);
}

TEST(QuibFloatingController, FlightDurationFollowsDistance) {
    struct Case {
        double fromLeft;  // destination x as a fraction of the drawable width
        double expectedMs;
    };
    // The panel rests at x 1656; the drawable range runs 12 … 1668 and y stays put.
    const double top = (kCorner.y() - 42) / (1080.0 - 12 - 260 - 42);
    // Each fraction puts x a known distance left of the corner. In the first, 12 + 1544 = 1556 is
    // 100 pixels from 1656 and takes 250 ms; 139 pixels take 347.5, both 2.5 ms a pixel. The
    // 1000-pixel flight takes 1000 / 9 = 111.111 ms, less than either short one.
    for (const auto& [fraction, expectedMs] : std::vector<Case>{{(1656 - 12 - 100) / 1656.0, 250},
                                                                {(1656 - 12 - 139) / 1656.0, 347.5},
                                                                {(1656 - 12 - 1000) / 1656.0, 111.111}}) {
        FloatingRig rig;
        rig.draws = {fraction, top};
        // Exactly 25 seconds is enough; the wait includes its end.
        rig.advance(25s);
        rig.tick();
        ASSERT_EQ(rig.page.flights.size(), 1u);
        EXPECT_NEAR(rig.page.flights[0].durationMs, expectedMs, 0.01);
        EXPECT_NEAR(rig.page.flights[0].dy, 0, 1e-9);
    }
}

TEST(QuibFloatingController, NearDestinationsAreDrawnAgainAtMostSixTimesThenRoamingWaits) {
    FloatingRig rig;
    // Every draw lands on the panel's own origin.
    double x = (kCorner.x() - 12) / (1920.0 - 24 - 240);
    // With x this gives 12 + 1644 = 1656 and 42 + 738 = 780, the corner itself, so the distance is
    // zero.
    double y = (kCorner.y() - 42) / (1050.0 - 24 - 260);
    // Six pairs make twelve draws. The pair added after them would be a far destination, so a
    // seventh try would both start a flight and empty the queue.
    for (int i = 0; i < 6; ++i) rig.draws.insert(rig.draws.end(), {x, y});
    rig.draws.insert(rig.draws.end(), {0.0, 0.0});
    rig.advance(25s);
    rig.tick();
    EXPECT_TRUE(rig.page.flights.empty());
    EXPECT_EQ(rig.draws.size(), 2u) << "the seventh pair is never drawn";
    EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + 25s);
}

// A rig whose panel has just begun the 140 ms flight from the corner to (12, 42), with no frame
// reported yet. The page knows the flight by `id`, which each followFlight() call must carry.
struct Flying : FloatingRig {
    Flying() {
        draws = {0.0, 0.0};
        advance(25s);
        tick();
        // A constructor cannot use a fatal assertion, so at() below throws if no flight was asked
        // for, instead of reading past the end.
        EXPECT_EQ(page.flights.size(), 1u);
        id = page.flights.at(0).id;
    }
    std::string id;
};

TEST(QuibFloatingController, FlightFramesMoveThePanelLinearlyAndCompletionStoresTheFrame) {
    Flying rig;
    rig.controller->followFlight(rig.id, 0.5, "progress");
    // Halfway between the ends: (1656 + 12) / 2 = 834 and (780 + 42) / 2 = 411.
    EXPECT_EQ(rig.frame().topLeft(), QPoint((kCorner.x() + 12) / 2, (kCorner.y() + 42) / 2));
    EXPECT_FALSE(rig.storedFrame()) << "frames are not stored during a flight";
    // Completion takes one draw for the length of the next pause; 1.0 makes it 55 seconds.
    rig.draws = {1.0};
    rig.controller->followFlight(rig.id, 1.0, "complete");
    EXPECT_EQ(rig.frame(), QRect(12, 42, 240, 260));
    EXPECT_FALSE(rig.controller->flightPlan());
    EXPECT_EQ(rig.storedFrame(), "{{12, 42}, {240, 260}}");
    EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + 55s);
    // A flight that arrived must not be cancelled on the page as well.
    EXPECT_TRUE(rig.page.cancelledFlights.empty());
}

TEST(QuibFloatingController, BadFramesDropTheFlightAndRetryAfterThreeSeconds) {
    struct Case {
        const char* name;
        double first, second;
        const char* phase;
    };
    // Progress must be finite, at most one and never go back. NaN needs a check of its own, since
    // any ordering comparison with it is false. In the last row 0.3 would be a good value, so the
    // phase alone ends the flight.
    for (const auto& c : std::vector<Case>{{"lower progress", 0.6, 0.5, "progress"},
                                           {"above one", 0.2, 1.01, "progress"},
                                           {"not finite", 0.2, std::nan(""), "progress"},
                                           {"refused", 0.2, 0.3, "cancelled"}}) {
        SCOPED_TRACE(c.name);
        Flying rig;
        rig.controller->followFlight(rig.id, c.first, "progress");
        // Taken after the good first frame has moved the panel, so the comparison shows that the
        // bad frame moved it no further and did not send it back.
        QRect before = rig.frame();
        rig.controller->followFlight(rig.id, c.second, c.phase);
        EXPECT_FALSE(rig.controller->flightPlan());
        EXPECT_EQ(rig.frame(), before);
        EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + 3s);
    }
    Flying rig;
    rig.controller->followFlight("another", 0.5, "progress");
    EXPECT_TRUE(rig.controller->flightPlan()) << "a frame for another flight is ignored";
    EXPECT_EQ(rig.frame(), kCorner);
}

TEST(QuibFloatingController, AStalledFlightIsDroppedAtItsDeadlineAndTheNextWaits25Seconds) {
    Flying rig;
    // The deadline lies three seconds after the planned 140 ms, at 3140. At 3139 the flight still
    // stands; the next 2 ms pass it.
    rig.advance(3'139ms);
    rig.tick();
    EXPECT_TRUE(rig.controller->flightPlan());
    rig.advance(2ms);
    rig.tick();
    EXPECT_FALSE(rig.controller->flightPlan());
    // The page may still be animating, so it is told to stop.
    EXPECT_EQ(rig.page.cancelledFlights, std::vector<std::string>{rig.id});
    EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + 25s);
    // No frame ever came, so the place where it stopped is still the corner.
    EXPECT_EQ(rig.storedFrame(), "{{1656, 780}, {240, 260}}") << "dropping a flight stores where it stopped";
}

TEST(QuibFloatingController, PausesAfterHoverPressAndTheRoamingSwitch) {
    struct Case {
        const char* name;
        std::function<void(Controller&)> act;
        std::chrono::seconds pause;
        bool flightDropped;
    };
    // Leaving with the pointer restarts the pause but lets the flight go on, while a release drops
    // it even with no press before.
    const std::vector<Case> cases{
        {"hover in", [](Controller& c) { c.setHover(true); }, 25s, true},
        {"hover out", [](Controller& c) { c.setHover(false); }, 25s, false},
        {"press", [](Controller& c) { c.setInteracting(true); }, 90s, true},
        {"release", [](Controller& c) { c.setInteracting(false); }, 90s, true},
        {"roaming off", [](Controller& c) { c.setRoaming(false); }, 25s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flying rig;
        // Still inside the 140 ms flight, and enough to tell a pause counted from the act from one
        // counted from take-off.
        rig.advance(50ms);
        c.act(*rig.controller);
        EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + c.pause);
        EXPECT_EQ(!rig.controller->flightPlan(), c.flightDropped);
    }
    FloatingRig rig;
    rig.controller->setHover(true);
    // Well past the 25 second pause that entering sets, so it is the hover itself that holds the
    // flight back.
    rig.advance(60s);
    rig.tick();
    EXPECT_TRUE(rig.page.flights.empty()) << "no flight while the pointer is over the panel";
}

TEST(QuibFloatingController, LockingHidesThePanelAndUnlockingShowsItAtTheNextTick) {
    FloatingRig rig;
    // A press in progress must not outlive the lock, or the panel would come back believing it is
    // still held.
    rig.controller->setInteracting(true);
    emit rig.events->lockedChanged(true);
    EXPECT_FALSE(rig.shown());
    EXPECT_FALSE(rig.controller->pointerInteracting());
    EXPECT_FALSE(rig.model->foreground());
    emit rig.events->lockedChanged(false);
    // The foreground returns with the signal itself; the panel waits for a lease and a tick.
    EXPECT_TRUE(rig.model->foreground());
    // Going to the background gave the lease back; the next poll renews it.
    rig.grantDisplay();
    rig.tick();
    EXPECT_TRUE(rig.shown());
}

TEST(QuibFloatingController, SleepSessionAndScreenSaverEventsGateTheForeground) {
    struct Case {
        const char* name;
        std::function<void(test::FakeSystemEvents&, bool)> send;
        // The value that hides the panel. Sleep and lock hide on true, but the session signal says
        // whether the session is active, so there false hides.
        bool hiddenWhen;
    };
    const std::vector<Case> cases{
        {"sleep", [](auto& e, bool v) { emit e.sleepingChanged(v); }, true},
        {"session", [](auto& e, bool v) { emit e.sessionActiveChanged(v); }, false},
        {"lock", [](auto& e, bool v) { emit e.lockedChanged(v); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloatingRig rig;
        c.send(*rig.events, c.hiddenWhen);
        EXPECT_FALSE(rig.controller->foregroundAllowed());
        EXPECT_FALSE(rig.shown());
        c.send(*rig.events, !c.hiddenWhen);
        rig.grantDisplay();
        rig.tick();
        EXPECT_TRUE(rig.shown());
    }
}

TEST(QuibFloatingController, StartedWhileTheApplicationIsInactiveStaysHiddenUntilActivated) {
    FloatingRig rig(false, false);
    // Set before start(), which is when the controller must notice that the application is
    // inactive and begin locked.
    rig.events->active = false;
    rig.controller->start();
    rig.grantDisplay();
    rig.tick();
    EXPECT_TRUE(rig.controller->locked());
    EXPECT_FALSE(rig.shown());
    emit rig.events->applicationActivated();
    rig.grantDisplay();
    rig.tick();
    EXPECT_TRUE(rig.shown());
}

TEST(QuibFloatingController, WithoutACompositorThePanelStaysHiddenAndTheModelIsUntouched) {
    FloatingRig rig(false, false);
    rig.compositing = false;
    rig.controller->start();
    rig.grantDisplay();
    rig.tick();
    EXPECT_FALSE(rig.shown());
    // The missing compositor holds back only the panel. The model keeps the foreground, its
    // renderer and the display right, so nothing needs to be granted again once a compositor
    // appears.
    EXPECT_TRUE(rig.model->foreground());
    EXPECT_TRUE(rig.model->rendererAvailable());
    EXPECT_TRUE(rig.model->hasDisplayRight(rig.controller->endpointWindow()));
    rig.compositing = true;
    rig.tick();
    EXPECT_TRUE(rig.shown()) << "a compositor started later shows it";
    // Compositing can also go away while the panel is up, so each tick has to ask again.
    rig.compositing = false;
    rig.tick();
    EXPECT_FALSE(rig.shown());
}

TEST(QuibFloatingController, StoredFramesAreUsedOnlyWhenTheirCentreIsOnAScreenAndNeverTheirSize) {
    struct Case {
        const char* stored;
        QPoint origin;
    };
    // The first row keeps its origin but not its 999 size. The second has its centre at x 3120,
    // beyond the screen's right edge at 1920. The others do not parse, and all three fall back to
    // the corner.
    for (const auto& c : std::vector<Case>{{"{{100, 200}, {999, 999}}", {100, 200}},
                                           {"{{3000, 200}, {240, 260}}", kCorner.topLeft()},
                                           {"{{100, 200}, {240}}", kCorner.topLeft()},
                                           {"nonsense", kCorner.topLeft()}}) {
        SCOPED_TRACE(c.stored);
        FloatingRig rig(false, false);
        rig.defaults->set(Controller::kFrameKey, c.stored);
        // Built again so that the stored frame is in place before the controller exists.
        rig.makeController(false);
        rig.controller->start();
        EXPECT_EQ(rig.frame(), QRect(c.origin, QSize(240, 260)));
    }
}

TEST(QuibFloatingController, InspectionStartsEnabledAndNeverWritesTheDefaults) {
    FloatingRig rig(false, false);
    rig.defaults->set(Controller::kEnabledKey, false);
    rig.defaults->set(Controller::kRoamingKey, false);
    rig.makeController(false);
    EXPECT_FALSE(rig.controller->enabled());
    EXPECT_FALSE(rig.controller->roamingEnabled());

    rig.defaults->remove(Controller::kEnabledKey);
    rig.defaults->remove(Controller::kRoamingKey);
    rig.makeController(true);
    // A stored "off" must not reach the inspection controller built next, though the plain one
    // above obeyed it.
    rig.defaults->set(Controller::kEnabledKey, false);
    rig.makeController(true);
    EXPECT_TRUE(rig.controller->enabled());
    EXPECT_TRUE(rig.controller->roamingEnabled());
    // Removed so that a value found at the end could only have been written by the inspection
    // controller.
    rig.defaults->remove(Controller::kEnabledKey);
    rig.controller->start();
    rig.grantDisplay();
    rig.tick();
    ASSERT_TRUE(rig.shown());
    // Roaming, a drag with its release and the switch each store something in normal use, so all
    // three are tried here.
    rig.controller->setRoaming(false);
    rig.controller->setInteracting(true);
    rig.controller->panel()->move(300, 300);
    rig.controller->setInteracting(false);
    rig.controller->setEnabled(false);
    EXPECT_EQ(rig.defaults->value(Controller::kEnabledKey), std::nullopt);
    EXPECT_EQ(rig.defaults->value(Controller::kRoamingKey), std::nullopt);
    EXPECT_EQ(rig.storedFrame(), std::nullopt);
}

TEST(QuibFloatingController, EnablingFollowsTheSwitchAndTheSameValueDoesNothing) {
    FloatingRig rig;
    auto generation = rig.model->generation();
    int changes = 0;
    QObject::connect(rig.controller.get(), &Controller::changed, [&] { ++changes; });
    // The companion is on already, so this must give no signal, write no default and leave the
    // model's generation alone.
    rig.controller->setEnabled(true);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(rig.defaults->value(Controller::kEnabledKey), std::nullopt);
    EXPECT_EQ(rig.model->generation(), generation);

    rig.controller->setEnabled(false);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(rig.shown());
    EXPECT_EQ(rig.defaults->boolean(Controller::kEnabledKey), false);
    // Switching off also withdraws the panel's window from the model, and wake() has to put it
    // back.
    EXPECT_FALSE(rig.model->activeWindow());

    rig.controller->wake();
    EXPECT_TRUE(rig.controller->enabled());
    EXPECT_TRUE(rig.model->wantsWake());
    EXPECT_EQ(rig.model->activeWindow(), rig.controller->endpointWindow());
    rig.grantDisplay();
    rig.tick();
    EXPECT_TRUE(rig.shown());
}

TEST(QuibFloatingController, SuspendHidesAndStepsBackButTheTimerStays) {
    FloatingRig rig;
    rig.controller->suspend();
    EXPECT_FALSE(rig.shown());
    EXPECT_FALSE(rig.model->foreground());
    EXPECT_TRUE(rig.controller->started());
    // From here not even a fresh lease and a tick may bring the panel back.
    emit rig.events->terminating();
    rig.grantDisplay();
    rig.tick();
    EXPECT_FALSE(rig.shown()) << "nothing after the application ends";
}

TEST(QuibFloatingController, BalloonEpisodeStopsTheFlightBlocksRoamingAndEndsOnDragStart) {
    Flying rig;
    rig.model->onDesktopBalloonFrame(Json{{"id", kEpisode}, {"phase", "begin"}});
    EXPECT_FALSE(rig.controller->flightPlan());
    EXPECT_TRUE(rig.controller->motionActive());
    // The episode needs room around the pet, so the panel doubles from 240 × 260 to 480 × 520
    // until it ends.
    EXPECT_EQ(rig.controller->surfaceSize(), QSizeF(480, 520));
    EXPECT_EQ(rig.frame().size(), QSize(480, 520));
    ASSERT_EQ(rig.page.balloonConfigs.size(), 1u);
    EXPECT_EQ(rig.page.balloonConfigs[0]["width"].get<double>(), 1920);
    // Longer than the 25 and 90 second pauses, so only the running episode can be holding roaming
    // back. The one flight on record is the one Flying began with.
    rig.advance(120s);
    rig.tick();
    EXPECT_EQ(rig.page.flights.size(), 1u) << "no flight while the episode runs";

    // The press comes before the drag start, and the drag is what ends the episode: the page is
    // told once and the panel shrinks back.
    rig.model->onPointerInteraction(true);
    rig.model->onDesktopDragStart();
    EXPECT_FALSE(rig.controller->motionActive());
    EXPECT_EQ(rig.page.balloonCancels, 1);
    EXPECT_EQ(rig.frame().size(), QSize(240, 260));
    EXPECT_EQ(rig.controller->surfaceSize(), QSizeF(240, 260));
}

TEST(QuibFloatingController, ADragStoresTheFrameOnlyOnRelease) {
    FloatingRig rig;
    rig.model->onPointerInteraction(true);
    rig.controller->panel()->move(400, 500);
    // Delivers the move event, so a store made on every move would show up in the next check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.storedFrame());
    rig.model->onPointerInteraction(false);
    EXPECT_EQ(rig.storedFrame(), "{{400, 500}, {240, 260}}");
    EXPECT_EQ(rig.controller->nextRoamAt(), rig.clock->monotonic() + 90s);
}

TEST(QuibFloatingController, RemovingTheScreenMovesThePanelToTheMainCorner) {
    FloatingRig rig;
    rig.screens.visibleFrames.push_back(QRectF(1920, 0, 1280, 1024));
    // The centre, (2520, 430), lies only on the second screen, so removing that screen leaves the
    // panel on none.
    rig.controller->panel()->move(2400, 300);
    rig.screens.visibleFrames.pop_back();
    emit rig.events->screensChanged();
    EXPECT_EQ(rig.frame(), kCorner);
    // The new place may be stored from the event loop, not during the signal.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.storedFrame(), "{{1656, 780}, {240, 260}}");

    rig.controller->panel()->move(500, 300);
    emit rig.events->screensChanged();
    EXPECT_EQ(rig.frame().topLeft(), QPoint(500, 300)) << "a panel still on a screen stays";
}

TEST(QuibFloatingController, ThePetIsShownOnlyForAPublishedCompanionOutsideTheGuide) {
    FloatingRig rig;
    auto* view = rig.controller->panel()->findChild<ConnectorQuibFloatingView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view->pet(), nullptr);
    // The guide takes the pet widget away rather than covering it, and leaving the guide builds
    // one again.
    rig.model->setGuide(true);
    EXPECT_EQ(view->pet(), nullptr);
    rig.model->setGuide(false);
    EXPECT_NE(view->pet(), nullptr);
    rig.model->publishCompanion(std::nullopt, Json::object());
    EXPECT_EQ(view->pet(), nullptr);
}

TEST(QuibFloatingController, StoredFrameFormRoundTrips) {
    // Fractions are kept and whole numbers written without a decimal point.
    EXPECT_EQ(Controller::frameString(QRectF(-12.5, 40, 240, 260)), "{{-12.5, 40}, {240, 260}}");
    EXPECT_EQ(Controller::parseFrame("{{-12.5, 40}, {240, 260}}"), QRectF(-12.5, 40, 240, 260));
    // The form is strict: a trailing space, missing spaces after commas, a negative width or a
    // value that is no number each make the whole frame unusable.
    for (const char* bad : {"", "{{1, 2}, {3, 4}} ", "{{1,2},{3,4}}", "{{1, 2}, {-3, 4}}", "{{nan, 2}, {3, 4}}"})
        EXPECT_FALSE(Controller::parseFrame(bad)) << bad;
}

}  // namespace
}  // namespace vessik
