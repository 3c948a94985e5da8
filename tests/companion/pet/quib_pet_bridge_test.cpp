/*
 * Checks the exchange between the host and the companion's page in both directions. Outward, a
 * call on the model or a pointer event must end as an exact script on the fake page; inward, a
 * JSON message given to receive() must reach the model's callbacks or be dropped. Between the two
 * lie the conditions the tests vary: page ready, page visible, display right held, gate owned. The
 * last tests need no fixture and cover number conversion from the web channel and the choice of
 * URLs the page may load.
 */
#include <functional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include "PetBridgeFixture.h"
#include "companion/QuibPetMessage.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;
using Flight = std::tuple<std::string, double, std::string>;

// The state text for showPersonal() with its default companion: satiety 5 gives the mode 'active',
// and a state without an appearance gives four zeros. The keys are in alphabetical order because
// nlohmann::json keeps objects sorted.
const std::string kState =
    "window.vessik3D?.setAccentTheme('cyan');window.vessik3D?.setAppearance("
    "{\"antennae\":0,\"eyes\":0,\"stripes\":0,\"wings\":0});window.vessik3D?.setLifeState("
    "{mode:'active',interactionEnabled:true});window.vessik3D?.setActive(true);";
// Sent when the gate hides. It carries neither theme nor appearance, so it differs from every
// state text.
const std::string kHide =
    "window.vessik3D?.setLifeState({mode:'hidden',interactionEnabled:false});window.vessik3D?.setActive(false);";

// ---- host to page: every row of the table, written exactly ----

struct HostCall {
    const char* row;
    std::function<void(PetBridge&)> act;
    // The complete list in order; an empty one means that the call must send nothing.
    std::vector<std::string> scripts;
};

// The fixture already derives from testing::Test, so only the parameter interface is added here.
class HostToPage : public PetBridge, public ::testing::WithParamInterface<HostCall> {};

// ready() has emptied the log before the row acts, so the comparison is with the whole log and an
// extra script fails the row too.
TEST_P(HostToPage, evaluatesTheTableText) {
    showPersonal();
    ready();
    GetParam().act(*this);
    EXPECT_EQ(page->scripts, GetParam().scripts) << GetParam().row;
}

// Numbers in a dictionary keep their JSON form, so 1080 stays an integer, while flight arguments
// are written as doubles and 120 becomes 120.0. The bytes ff fe are not valid UTF-8 and cannot be
// dumped as JSON, so that call is dropped. Test names use the index because GoogleTest does not
// allow the spaces in the row texts.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostToPage,
    ::testing::Values(
        HostCall{"configure balloon",
                 [](PetBridge& bridge) {
                     bridge.model->configureDesktopBalloon(
                         Json{{"id", "e1"}, {"width", 1920.5}, {"height", 1080}, {"centerX", 10}, {"centerY", 20}});
                 },
                 {"window.vessik3D?.configureDesktopBalloon({\"centerX\":10,\"centerY\":20,\"height\":1080,\"id\":"
                  "\"e1\",\"width\":1920.5});"}},
        HostCall{
            "configure balloon that cannot be written is dropped",
            [](PetBridge& bridge) { bridge.model->configureDesktopBalloon(Json{{"id", std::string("\xff\xfe")}}); },
            {}},
        HostCall{"configure with something other than a dictionary is dropped",
                 [](PetBridge& bridge) { bridge.model->configureDesktopBalloon(Json::array({1, 2})); },
                 {}},
        HostCall{"cancel balloon",
                 [](PetBridge& bridge) { bridge.model->cancelDesktopBalloon(); },
                 {"window.vessik3D?.cancelDesktopBalloon();"}},
        HostCall{"request flight",
                 [](PetBridge& bridge) { bridge.model->requestDesktopFlight("f-1", 120, -35.5, 140); },
                 {"window.vessik3D?.beginDesktopFlight({id:'f-1',dx:120.0,dy:-35.5,durationMs:140.0}) === true"}},
        HostCall{"cancel flight",
                 [](PetBridge& bridge) { bridge.model->cancelDesktopFlight("f-2"); },
                 {"window.vessik3D?.cancelDesktopFlight('f-2');"}},
        HostCall{"model hides the gate", [](PetBridge& bridge) { bridge.model->hide(); }, {kHide}},
        HostCall{"press on the companion",
                 [](PetBridge& bridge) {
                     // The hit test is asked about the last point, 12.5 and 40, and not about the
                     // position 300, 300.
                     bridge.page->pointer().handlePointer(
                         {QuibPointerEvent::Kind::leftDown, {300, 300}, true, QPointF(12.5, 40)});
                 },
                 {"window.vessik3D?.desktopHitTest({x:12.5,y:40.0}) === true"}},
        HostCall{"press becomes a drag and ends",
                 [](PetBridge& bridge) {
                     auto& pointer = bridge.page->pointer();
                     pointer.handlePointer({QuibPointerEvent::Kind::leftDown, {300, 300}, true, QPointF(1, 2)});
                     // The fake page holds the hit test open, so the press has to be answered by
                     // hand before the pointer moves on. The move is ten units to the right, from
                     // 300 to 310; it switches dragging on, and the release switches it off.
                     bridge.page->answer(true);
                     pointer.handlePointer({QuibPointerEvent::Kind::leftDragged, {310, 300}, true, std::nullopt});
                     pointer.handlePointer({QuibPointerEvent::Kind::leftUp, {310, 300}, true, std::nullopt});
                 },
                 {"window.vessik3D?.desktopHitTest({x:1.0,y:2.0}) === true",
                  "window.vessik3D?.setDesktopDragging(true);", "window.vessik3D?.setDesktopDragging(false);"}}),
    [](const auto& generated) { return "row" + std::to_string(generated.index); });

// Order matters: the surface comes first and the state second, as two separate scripts. The two
// presentations differ in scale, 2.8 against 1.7, and in whether screen motion is on.
TEST_F(PetBridge, readySendsTheSurfaceOfEachPresentationThenTheState) {
    showPersonal();
    coordinator->receive(Json{{"type", "ready"}});
    EXPECT_EQ(page->scripts,
              (std::vector<std::string>{"window.vessik3D?.setTheme('light');window.vessik3D?.setDesktopSurface({"
                                        "enabled:true,scale:2.8,screenMotion:true});",
                                        kState}));
    // Replaces both coordinator and page, so the log starts empty again and the next two scripts
    // belong to the guide alone.
    showGuide();
    coordinator->receive(Json{{"type", "ready"}});
    ASSERT_EQ(page->scripts.size(), 2u);
    EXPECT_EQ(page->scripts[0],
              "window.vessik3D?.setTheme('light');window.vessik3D?.setDesktopSurface({enabled:true,scale:1.7,"
              "screenMotion:false});");
    EXPECT_FALSE(page->hidden);
}

// A second ready message stands for a page that loaded again. The surface is sent every time,
// while the state text is compared with the last one sent and stays out when equal.
TEST_F(PetBridge, aReloadedPageGetsTheSurfaceAgainButNotAnUnchangedState) {
    showPersonal();
    ready();
    coordinator->receive(Json{{"type", "ready"}});
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_NE(page->scripts[0].find("setDesktopSurface"), std::string::npos);
}

TEST_F(PetBridge, stateIsPushedOnlyWhenItsTextChanges) {
    showPersonal();
    ready();
    // Two calls in a row, because the first could still have had something to send after ready.
    coordinator->update();
    coordinator->update();
    EXPECT_TRUE(page->scripts.empty());
    // Satiety 2 turns the mode to 'hungry', where 5 gave 'active'. The appearance is passed on as
    // given, with only the key "eyes", and not filled up with zeros.
    model->publishCompanion("quib_1", Json{{"stage", "quib"}, {"satiety", 2}, {"appearance", {{"eyes", 3}}}});
    coordinator->update();
    coordinator->update();
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_EQ(
        page->scripts[0],
        "window.vessik3D?.setAccentTheme('cyan');window.vessik3D?.setAppearance({\"eyes\":3});"
        "window.vessik3D?.setLifeState({mode:'hungry',interactionEnabled:true});window.vessik3D?.setActive(true);");
    EXPECT_EQ(coordinator->last(), page->scripts[0]);
}

// The text is built again only when what it is made of changed; the wall clock is part of it:
// a companion asleep until a time wakes at that time without any news from the model.
TEST_F(PetBridge, aCompanionAsleepUntilATimeWakesWhenTheClockPassesIt) {
    showPersonal();
    ready();
    // The companion sleeps for 5,000 ms. At 4,900 it must still be asleep and send nothing; 200
    // more make 5,100 and it wakes. The lease of ten seconds holds throughout, so only the sleep
    // time changes the text.
    const auto until = clock->wallMs() + 5'000;
    model->publishCompanion("quib_1", Json{{"stage", "quib"}, {"satiety", 4}, {"sleepUntil", until}});
    coordinator->update();
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_NE(page->scripts[0].find("mode:'sleeping'"), std::string::npos);
    clock->advance(std::chrono::milliseconds(4'900));
    coordinator->update();
    EXPECT_EQ(page->scripts.size(), 1u) << "still asleep";
    clock->advance(std::chrono::milliseconds(200));
    coordinator->update();
    ASSERT_EQ(page->scripts.size(), 2u);
    EXPECT_NE(page->scripts[1].find("mode:'active'"), std::string::npos);
    // Once awake the text is stable again, so the clock must not cause a further push.
    coordinator->update();
    EXPECT_EQ(page->scripts.size(), 2u);
}

// Showing and hiding is done on the host's side and need not wait for the page, whereas scripts
// need a page that has said it is ready.
TEST_F(PetBridge, nothingIsPushedBeforeThePageIsReadyButVisibilityFollowsTheModel) {
    showPersonal();
    coordinator->update();
    EXPECT_FALSE(page->hidden);
    EXPECT_TRUE(page->scripts.empty());
    // Taking the lease away removes the display right, and the next update must hide the page.
    model->setLease(std::nullopt, std::nullopt);
    coordinator->update();
    EXPECT_TRUE(page->hidden);
}

// The mode describes the companion and stays 'active', while interactionEnabled and setActive
// describe what can be seen. As those two change, the text differs from the last one and is pushed
// once.
TEST_F(PetBridge, anInvisibleViewSaysInteractionOffAndInactiveWhateverTheMode) {
    showPersonal();
    ready();
    page->windowShown = false;
    coordinator->update();
    EXPECT_TRUE(page->hidden);
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_NE(page->scripts[0].find("{mode:'active',interactionEnabled:false}"), std::string::npos);
    EXPECT_NE(page->scripts[0].find("setActive(false);"), std::string::npos);
}

TEST_F(PetBridge, theTimerRunsWhileAttachedAndTheGateIsReleasedAtStop) {
    showPersonal();
    EXPECT_TRUE(coordinator->ticking());
    EXPECT_EQ(model->gateOwner(), coordinator->id());
    // Hidden behind the coordinator's back. Nothing in the model changed and the test calls no
    // update itself, so only a timer tick can show the page again.
    page->hidden = true;
    // Waits in real time for up to two seconds, as the manual clock does not drive this timer.
    EXPECT_TRUE(spinUntil([&] { return !page->hidden; }, std::chrono::seconds(2)));  // a tick ran update
    coordinator->stop();
    EXPECT_FALSE(coordinator->ticking());
    EXPECT_FALSE(model->gateOwner());
    EXPECT_EQ(page->count(kHide), 1u);  // detaching runs this gate's hide
}

// Hiding goes through the gate's callback and not through update(). It must end the open press,
// which is reported as true and then false, and its script must not replace the remembered state
// text.
TEST_F(PetBridge, hideCallbackHidesEndsThePressOrdersThePanelOutAndKeepsLast) {
    showPersonal();
    ready();
    coordinator->update();
    // Left unanswered on purpose: the hide arrives while the hit test is still open.
    page->pointer().handlePointer({QuibPointerEvent::Kind::leftDown, {1, 1}, true, QPointF(1, 1)});
    const std::string last = coordinator->last();
    model->hide();
    EXPECT_TRUE(page->hidden);
    EXPECT_FALSE(page->pointer().drag());
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
    EXPECT_EQ(page->orderedOut, 1);
    EXPECT_EQ(page->scripts.back(), kHide);
    EXPECT_EQ(coordinator->last(), last);
}

// The gate has one owner, so binding a second coordinator takes it from the first and hides that
// one's page. The update afterwards shows that the first does not take the gate back by itself.
TEST_F(PetBridge, anotherViewAttachingHidesThisOne) {
    showPersonal();
    ConnectorQuibPetCoordinator other(model.get(), window, ConnectorQuibPresentation::personal, clock);
    FakePetPage otherPage;
    other.bind(&otherPage);
    EXPECT_TRUE(page->hidden);
    coordinator->update();
    EXPECT_TRUE(page->hidden);
}

// ---- flights ----

TEST_F(PetBridge, aFlightThePageAcceptsIsReportedOnlyByThePage) {
    showPersonal();
    ready();
    coordinator->update();
    model->requestDesktopFlight("f", 1, 2, 3);
    // With true the page takes over the flight and will send its own frames, so the host must not
    // add one here.
    page->answer(true);
    EXPECT_TRUE(flights.empty());
}

TEST_F(PetBridge, aRefusedOrFailedFlightComesBackCancelled) {
    showPersonal();
    ready();
    coordinator->update();
    // Only a boolean true counts as acceptance. The empty QVariant stands for a script without a
    // result. The text "true" and the number 1 would both turn true through QVariant::toBool(), so
    // the type has to be checked before the value.
    for (const QVariant& answer : {QVariant(false), QVariant(), QVariant(QStringLiteral("true")), QVariant(1)}) {
        flights.clear();
        model->requestDesktopFlight("f", 1, 2, 3);
        page->answer(answer);
        EXPECT_EQ(flights, (std::vector<Flight>{{"f", 0.0, "cancelled"}})) << answer.toString().toStdString();
    }
}

// Whoever asked for the flight must always hear back, so each obstacle gives one cancelled frame
// with progress 0. The result is compared right after the call, and an empty queue shows that the
// page was not asked.
TEST_F(PetBridge, aFlightThatCannotStartIsCancelledAtOnceWithoutAsking) {
    const std::vector<std::pair<const char*, std::function<void(PetBridge&)>>> cases = {
        {"page not ready", [](PetBridge&) {}},
        {"page hidden",
         [](PetBridge& bridge) {
             bridge.ready();
             // Set after ready() and without a further update, which would show the page again.
             bridge.page->hidden = true;
         }},
        {"no display right",
         [](PetBridge& bridge) {
             bridge.ready();
             bridge.model->setLease(std::nullopt, std::nullopt);
         }},
        {"page gone",
         [](PetBridge& bridge) {
             bridge.ready();
             // Only the page is destroyed; the coordinator stays and has to notice that what it
             // was bound to is gone.
             bridge.page.reset();
         }},
    };
    for (const auto& [name, arrange] : cases) {
        showPersonal();
        coordinator->update();
        arrange(*this);
        flights.clear();
        model->requestDesktopFlight("g", 1, 2, 3);
        EXPECT_EQ(flights, (std::vector<Flight>{{"g", 0.0, "cancelled"}})) << name;
        // In the last case there is no page left to look at.
        if (page) {
            EXPECT_TRUE(page->pending.empty()) << name;
        }
    }
}

// The model outlives the coordinator, and other views may still call through it. The calls must
// therefore stay possible and have no effect, not even a cancelled flight.
TEST_F(PetBridge, slotsOfAGoneCoordinatorDoNothing) {
    showPersonal();
    ready();
    coordinator.reset();
    model->requestDesktopFlight("f", 1, 2, 3);
    model->cancelDesktopBalloon();
    model->configureDesktopBalloon(Json{{"id", "x"}});
    model->cancelDesktopFlight("f");
    EXPECT_TRUE(flights.empty());
    EXPECT_EQ(page->scripts, std::vector<std::string>{kHide});  // only the gate's hide at stop
}

// ---- page to host ----

struct PageMessage {
    const char* name;
    Json body;
    // How many frames the model must report for this one message; 0 means that the message is
    // dropped.
    int flights;
    int balloons;
};

class PageToHost : public PetBridge, public ::testing::WithParamInterface<PageMessage> {};

// The preconditions are met before each message, so a count of zero is due to the message itself.
TEST_P(PageToHost, acceptsOnlyWellFormedMessages) {
    showPersonal();
    ready();
    coordinator->update();
    coordinator->receive(GetParam().body);
    EXPECT_EQ(static_cast<int>(flights.size()), GetParam().flights) << GetParam().name;
    EXPECT_EQ(static_cast<int>(balloons.size()), GetParam().balloons) << GetParam().name;
    // A balloon is handed on unchanged, with keys the host does not look at, so the body is
    // compared as a whole.
    if (GetParam().balloons == 1) {
        EXPECT_EQ(balloons[0], GetParam().body);
    }
}

// A flight needs a text id, a numeric progress and a text phase. The integer 1 passes as progress,
// but true does not, since a JSON boolean is not a number. A balloon needs only its type. The type
// must match in full: "desktopFlightX" begins like a known one and is still dropped.
INSTANTIATE_TEST_SUITE_P(
    Messages, PageToHost,
    ::testing::Values(
        PageMessage{"flight", {{"type", "desktopFlight"}, {"id", "f"}, {"progress", 0.5}, {"phase", "glide"}}, 1, 0},
        PageMessage{"flight with an integer progress",
                    {{"type", "desktopFlight"}, {"id", "f"}, {"progress", 1}, {"phase", "complete"}},
                    1,
                    0},
        PageMessage{"flight without id", {{"type", "desktopFlight"}, {"progress", 0.5}, {"phase", "x"}}, 0, 0},
        PageMessage{"flight with a text progress",
                    {{"type", "desktopFlight"}, {"id", "f"}, {"progress", "0.5"}, {"phase", "x"}},
                    0,
                    0},
        PageMessage{"flight with a number phase",
                    {{"type", "desktopFlight"}, {"id", "f"}, {"progress", 0.5}, {"phase", 1}},
                    0,
                    0},
        PageMessage{"flight with a boolean progress",
                    {{"type", "desktopFlight"}, {"id", "f"}, {"progress", true}, {"phase", "x"}},
                    0,
                    0},
        PageMessage{"balloon, passed whole",
                    {{"type", "desktopBalloon"}, {"id", "e"}, {"phase", "frame"}, {"sequence", 3}, {"x", 1.5}},
                    0,
                    1},
        PageMessage{"balloon with nothing else", {{"type", "desktopBalloon"}}, 0, 1},
        PageMessage{"not a dictionary", Json::array({"desktopFlight"}), 0, 0}, PageMessage{"a text", "ready", 0, 0},
        PageMessage{"no type", {{"id", "f"}}, 0, 0}, PageMessage{"type not a text", {{"type", 7}}, 0, 0},
        PageMessage{"unknown type", {{"type", "desktopFlightX"}}, 0, 0}),
    [](const auto& generated) { return "message" + std::to_string(generated.index); });

// The page tells where it draws; only finite numbers with a size that is not negative count, and
// only the personal companion passes it on (to shape its panel's input).
TEST_F(PetBridge, aDrawnAreaIsReadStrictlyAndPassedOnForThePersonalCompanion) {
    const Json area = {{"type", "desktopArea"}, {"x", 61}, {"y", 54.5}, {"width", 118}, {"height", 151}};
    // Both helpers work on a copy, so each variant differs from the good area in a single key.
    auto with = [&](const char* key, Json value) {
        Json changed = area;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const char* key) {
        Json changed = area;
        changed.erase(key);
        return changed;
    };
    const auto read = QuibPetMessage::read(area);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, QuibPetMessage::Type::desktopArea);
    EXPECT_EQ(QRectF(read->x, read->y, read->width, read->height), QRectF(61, 54.5, 118, 151));
    // A width of 0 is a valid message and has to be told apart from -1, which is refused.
    EXPECT_TRUE(QuibPetMessage::read(with("width", 0))) << "nothing drawn";
    // Covers each way a value can fail: negative, text, boolean, null and absent.
    for (const Json& refused : {with("width", -1), with("height", -0.5), with("x", "61"), with("y", true),
                                with("width", nullptr), without("height"), without("x")})
        EXPECT_FALSE(QuibPetMessage::read(refused)) << refused.dump();

    showPersonal();
    ready();
    std::vector<QRectF> passed;
    QObject::connect(coordinator.get(), &ConnectorQuibPetCoordinator::drawnAreaChanged,
                     [&](const QRectF& drawn) { passed.push_back(drawn); });
    // Three messages go in and two come out: the full area, then the one of width 0, which QRectF
    // calls empty. The one of width -1 is refused and must not be signalled as empty.
    coordinator->receive(area);
    coordinator->receive(with("width", 0));
    coordinator->receive(with("width", -1));
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0], QRectF(61, 54.5, 118, 151));
    EXPECT_TRUE(passed[1].isEmpty());
}

// Flights and balloons share four conditions: page ready, display right held, page not hidden and
// gate owned. Balloons also need a visible window, which is the one row where the two answers
// differ.
TEST_F(PetBridge, pageMessagesNeedTheirPreconditions) {
    const Json flight = {{"type", "desktopFlight"}, {"id", "f"}, {"progress", 0.5}, {"phase", "glide"}};
    const Json balloon = {{"type", "desktopBalloon"}, {"id", "e"}, {"phase", "begin"}};
    struct Case {
        const char* name;
        std::function<void(PetBridge&)> arrange;
        bool flightAccepted;
        bool balloonAccepted;
    };
    const std::vector<Case> cases = {
        {"all met", [](PetBridge& bridge) { bridge.ready(); }, true, true},
        {"not ready", [](PetBridge&) {}, false, false},
        {"no display right",
         [](PetBridge& bridge) {
             bridge.ready();
             bridge.model->setLease(std::nullopt, std::nullopt);
         },
         false, false},
        {"page hidden",
         [](PetBridge& bridge) {
             bridge.ready();
             bridge.page->hidden = true;
         },
         false, false},
        {"window not visible",
         [](PetBridge& bridge) {
             bridge.ready();
             bridge.page->windowShown = false;
         },
         true, false},
        {"another gate owns the display",
         [](PetBridge& bridge) {
             bridge.ready();
             bridge.model->attachGate(QUuid::createUuid(), ConnectorQuibPresentation::personal, {});
             // Attaching another gate hid this page. Showing it again by hand leaves the lost
             // ownership as the only reason for the refusal.
             bridge.page->hidden = false;
         },
         false, false},
    };
    for (const auto& c : cases) {
        showPersonal();
        // The fake page starts hidden, and without this update every row would fail for that
        // reason.
        coordinator->update();  // shown
        c.arrange(*this);
        // Cleared after the arrangement, so that only the two messages below are counted.
        flights.clear();
        balloons.clear();
        coordinator->receive(flight);
        coordinator->receive(balloon);
        EXPECT_EQ(flights.size(), c.flightAccepted ? 1u : 0u) << c.name;
        EXPECT_EQ(balloons.size(), c.balloonAccepted ? 1u : 0u) << c.name;
    }
}

TEST_F(PetBridge, theGuideIgnoresFlightsAndBalloonsAndInstallsNoSlots) {
    showGuide();
    ready();
    coordinator->update();
    // Ready and visible, so the presentation is the only reason left for the messages to be
    // ignored.
    ASSERT_FALSE(page->hidden);
    coordinator->receive(Json{{"type", "desktopFlight"}, {"id", "f"}, {"progress", 0.5}, {"phase", "glide"}});
    coordinator->receive(Json{{"type", "desktopBalloon"}});
    EXPECT_TRUE(flights.empty());
    EXPECT_TRUE(balloons.empty());
    // The guide must leave these slots empty, since they belong to the personal companion.
    EXPECT_FALSE(model->requestDesktopFlight);
    EXPECT_FALSE(model->configureDesktopBalloon);
}

// ---- what crosses the web channel ----

TEST(QuibPetChannel, integralNumbersBecomeIntegersAndTheRestKeepsItsShape) {
    // QJsonValue holds numbers as doubles, so 3.0 and 3 cannot be told apart and whole values are
    // turned back into integers. The limits are those of a signed 64-bit integer: its largest
    // value is 2^63 - 1, so 2^63 stays a float, while -2^63 is exactly its smallest value and
    // fits.
    const auto value = QJsonValue(QJsonObject{{"sequence", 3.0},
                                              {"x", 1.5},
                                              {"big", 9223372036854775808.0},
                                              {"low", -9223372036854775808.0},
                                              {"list", QJsonArray{true, QJsonValue(), "a"}}});
    const Json body = QuibPetMessage::fromChannel(value);
    EXPECT_TRUE(body["sequence"].is_number_integer());
    EXPECT_EQ(body["sequence"], 3);
    EXPECT_TRUE(body["x"].is_number_float());
    EXPECT_TRUE(body["big"].is_number_float());  // 2^63 does not fit
    EXPECT_TRUE(body["low"].is_number_integer());
    EXPECT_EQ(body["list"], Json::array({true, nullptr, "a"}));
}

// ---- navigation ----

TEST(QuibPetNavigation, onlyFilesInsideTheRendererFolderAreAllowed) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("QuibRenderer");
    ASSERT_TRUE(QDir().mkpath(folder + "/art"));
    // Its name begins with the name of the allowed folder, so comparing paths as text without a
    // separator would let its files in.
    ASSERT_TRUE(QDir().mkpath(root.filePath("QuibRenderer2")));
    for (const QString& file : {folder + "/three-pet.html", folder + "/art/a.png",
                                root.filePath("QuibRenderer2/x.html"), root.filePath("secret.txt")}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The link lies inside the folder and its target outside, so the place it leads to must
    // decide.
    ASSERT_TRUE(QFile::link(root.filePath("secret.txt"), folder + "/link.txt"));
    // A path is judged after it is resolved: "art/.." that stays inside is allowed, ".." that
    // leaves is not. A fragment such as "#egg" does not matter. The file must exist, and the
    // folder itself is refused. A file URL that names a host is refused although its path would
    // match, and so are other schemes and the empty URL.
    const std::vector<std::pair<QUrl, bool>> cases = {
        {QUrl::fromLocalFile(folder + "/three-pet.html"), true},
        {QUrl(QUrl::fromLocalFile(folder + "/three-pet.html").toString() + "#egg"), true},
        {QUrl::fromLocalFile(folder + "/art/a.png"), true},
        {QUrl::fromLocalFile(folder + "/art/../three-pet.html"), true},
        {QUrl::fromLocalFile(folder + "/../secret.txt"), false},
        {QUrl::fromLocalFile(folder + "/link.txt"), false},
        {QUrl::fromLocalFile(folder + "/missing.html"), false},
        {QUrl::fromLocalFile(folder), false},
        {QUrl::fromLocalFile(root.filePath("QuibRenderer2/x.html")), false},
        {QUrl("https://example.com/three-pet.html"), false},
        {QUrl("file://remotehost" + folder + "/three-pet.html"), false},
        {QUrl("data:text/html,<p>hi</p>"), false},
        {QUrl("about:blank"), false},
        {QUrl(), false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(ConnectorQuibPetCoordinator::allowsNavigation(url, folder), allowed) << url.toString().toStdString();
    // Without a folder nothing counts as being inside, so even an existing file is refused.
    EXPECT_FALSE(ConnectorQuibPetCoordinator::allowsNavigation(QUrl::fromLocalFile(folder + "/three-pet.html"), ""));
}

}  // namespace
}  // namespace vessik::test
