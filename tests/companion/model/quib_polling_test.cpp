/*
 * Drives the model's refresh, by hand or through its loop, against a scripted runtime and checks
 * the status text, guide, lease, registration and operations that result. QuibPolling puts the
 * model on a stepped clock, so the loop's waits end when a test says so. QuibSignedLifePolling
 * adds a signed companion whose replies are plain members that tests change between polls; a poll
 * there reads the state, registers the endpoint if needed and renews the lease. Many tests hold a
 * reply, change the window or the access file, and then release it to see what the model does with
 * an answer that has become stale.
 */
#include <filesystem>

#include "QuibModelFixture.h"
#include "QuibScriptedRuntime.h"
#include "support/LoopbackPort.h"
#include "support/quib/QuibCompanionSigner.h"
#include "common/StrictJson.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tests compare these texts in full, so a change of wording in the model has to be made here
// as well. The first follows a failed poll, the second a runtime that reports no companion.
constexpr const char* kUnconfirmed = "QUIB 状态暂未确认；身份、成长与原操作保留。";
constexpr const char* kGuide = "我是引导 QUIB。手机成功配对后，才会迎来你的 QUIB。";

// A model whose runtime answers from a script, polled by hand or by its loop on a stepped clock.
class QuibPolling : public QuibModelTest {
protected:
    // The base class has already made a clock and a model. Both are replaced, so that the time a
    // test reads or advances is the time the model uses.
    QuibPolling() : stepped(std::make_shared<SteppedQuibClock>()), random(std::make_shared<ScriptedQuibRandom>()) {
        clock = stepped;
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        setHandler(runtime.handler());
        window = QUuid::createUuid();
        gate = QUuid::createUuid();
        model->attachGate(gate, ConnectorQuibPresentation::personal, [this] { ++hidden; });
        // Calls made while the gate was being attached are not counted; tests start from zero.
        hidden = 0;
    }
    // Lets go of a held reply first, then stops the server while runtime, which its handlers use,
    // still exists. Members of this class are destroyed before those of the base class, so leaving
    // this to the base would be too late.
    ~QuibPolling() override {
        runtime.release();
        stopRuntime();
    }
    void poll() { await(model->refresh()); }
    int stateRequests() const { return runtime.count("state"); }

    // The same object as clock, kept with its own type for tick() and sleeps().
    std::shared_ptr<SteppedQuibClock> stepped;
    std::shared_ptr<ScriptedQuibRandom> random;
    QuibScriptedRuntime runtime;
    QUuid window;
    QUuid gate;
    // Number of calls of the gate's callback since a test last set it to zero, which tells how
    // often the model asked for its views to be hidden.
    int hidden = 0;
};

// The constructor has attached a gate, and this shows that a gate alone does not start the loop.
TEST_F(QuibPolling, beforeTheFirstPollTheModelIsCheckingAndShowsNothing) {
    EXPECT_EQ(model->status(), "正在核对 QUIB 身份…");
    EXPECT_FALSE(model->guide());
    EXPECT_FALSE(model->canWake());
    EXPECT_FALSE(model->lease());
    EXPECT_FALSE(model->started());
}

// refresh must return before it reaches the network, because a poll would otherwise replace the
// text that explains the missing renderer.
TEST_F(QuibPolling, withoutARendererAPollSendsNothingAndKeepsTheRendererText) {
    model->rendererUnavailable();
    const std::string text = model->status();
    poll();
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(model->status(), text);
    EXPECT_FALSE(model->busy());
}

TEST_F(QuibPolling, aRendererThatComesBackPollsAgainAtOnce) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    configured();
    model->rendererUnavailable();
    model->rendererAvailableAgain();
    EXPECT_TRUE(model->rendererAvailable());
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1 && !model->busy(); }));
    EXPECT_EQ(model->status(), kGuide);
    model->rendererAvailableAgain();  // already available: no second poll
    // The condition is never true, so this just runs the event loop for 200 ms and gives an
    // unwanted second poll time to show up.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Holding the state reply keeps the first poll in flight while the second is asked for. The count
// of 1 after the release shows that the second request was not kept for later.
TEST_F(QuibPolling, aPollAskedForWhileOneRunsIsDroppedNotQueued) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    runtime.hold("state");
    Awaited<Nothing> first;
    // The task and its collector stay in scope until the poll has ended, since the poll runs on as
    // the event loop turns.
    auto firstTask = asValue(model->refresh());
    auto collecting = collect(&firstTask, &first);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    EXPECT_TRUE(model->busy());

    Awaited<Nothing> second;
    auto secondTask = asValue(model->refresh());
    auto collectingSecond = collect(&secondTask, &second);
    // No event loop has run since the call, so the second poll must have finished within it.
    EXPECT_TRUE(second.done) << "the second poll returns at once";
    EXPECT_EQ(model->status(), "正在核对 QUIB 身份…") << "and changes nothing";

    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return first.done; }));
    EXPECT_EQ(stateRequests(), 1) << "the dropped poll was never run later";
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), kGuide);
}

TEST_F(QuibPolling, noCompanionYetShowsTheGuideAndHidesViewsOnlyOnEntry) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    configured();  // opening the first session hides too
    hidden = 0;
    poll();
    EXPECT_TRUE(model->guide());
    EXPECT_FALSE(model->canWake());
    EXPECT_EQ(model->status(), kGuide);
    EXPECT_EQ(hidden, 1);
    poll();
    EXPECT_TRUE(model->guide());
    EXPECT_EQ(hidden, 1) << "a second guide poll changes nothing";
    const auto target = server.requests().front().target;
    EXPECT_EQ(target, "/api/v1/quib/state?endpointId=" + model->endpoint());
    EXPECT_EQ(server.requests().front().method, "GET");
}

// The reply says "none", which would normally bring up the guide. It was asked for under the
// earlier generation, so it must not decide what the new window shows; the poll still has to clear
// busy.
TEST_F(QuibPolling, aGenerationChangeWhileTheStateIsFetchedDropsWhatThePollLearned) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    runtime.hold("state");
    Awaited<Nothing> done;
    auto polling = asValue(model->refresh());
    auto collecting = collect(&polling, &done);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    model->activate(window);  // a new window: new endpoint, new generation
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return done.done; }));
    EXPECT_FALSE(model->guide());
    EXPECT_EQ(model->status(), "正在核对 QUIB 身份…");
    EXPECT_FALSE(model->busy());
}

TEST_F(QuibPolling, everyFailureHidesAndShowsTheGeneralTextKeepingWhatIsKnown) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no access file", [&] { std::filesystem::remove(dir.accessPath()); }},
        {"runtime answers 500",
         [&] { setHandler([](const TestHttpRequest&) { return TestHttpResponse{500, "{}", {}}; }); }},
        {"reply of another host",
         [&] {
             setHandler([](const TestHttpRequest&) {
                 Json reply = runtimeReply({{"identityState", "none"}});
                 reply["hostKeySha256"] = std::string(64, 'b');
                 return TestHttpResponse{200, reply.dump(), {}};
             });
         }},
        {"no listener", [&] { dir.writeStatus(freeTcpPort()); }},
        {"a known companion reported as none",
         [&] {
             model->publishCompanion("quib_1", Json{{"stage", "quib"}});
             runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
         }},
    };
    // A case may break the access file, the port or the handler, so all three are restored before
    // a new model is built. The model then enters the guide and gets a lease, which gives the
    // failing poll something to take away.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeAccess(QuibStateDirectory::access());
        dir.writeStatus(server.port());
        setHandler(runtime.handler());
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        hidden = 0;
        model->attachGate(gate, ConnectorQuibPresentation::personal, [this] { ++hidden; });
        hidden = 0;
        runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
        poll();  // enters the guide
        ASSERT_TRUE(model->guide());
        model->setLease(Json{{"leaseId", "l1"}}, clock->monotonic() + 5s);
        c.arrange();
        // Read after arrange, because the last case publishes its companion there and that id has
        // to survive the failed poll.
        const auto known = model->quibID();
        poll();
        EXPECT_EQ(model->status(), kUnconfirmed);
        EXPECT_FALSE(model->guide());
        EXPECT_FALSE(model->lease());
        EXPECT_GE(hidden, 2);
        EXPECT_EQ(model->quibID(), known) << "nothing known is cleared";
        EXPECT_FALSE(model->busy());
    }
}

TEST_F(QuibPolling, aRuntimeRestartReplacesTheSessionAndRegistersAgain) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    poll();
    const auto firstSession = model->session();
    ASSERT_NE(firstSession, nullptr);
    model->setRegistered(true);
    poll();
    EXPECT_EQ(model->session(), firstSession) << "the same run keeps its session";
    EXPECT_TRUE(model->registered());

    // Both the boot id and the token change, and the test does not call configure: the next poll
    // has to notice the new file itself. The registration was made with the old run, so it has to
    // be forgotten along with the session.
    dir.writeAccess(QuibStateDirectory::access("boot-2", QuibStateDirectory::token('u')));
    poll();
    EXPECT_NE(model->session(), firstSession);
    EXPECT_FALSE(model->registered());
    EXPECT_EQ(model->access()["bootId"], "boot-2");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + QuibStateDirectory::token('u'))
        << "the new run's token is used";
    EXPECT_EQ(model->status(), kGuide);
}

// Unlike a change of window, which drops the reply and leaves the text alone, a change of session
// under a waiting request counts as a failed poll: the unconfirmed text appears and the lease
// goes.
TEST_F(QuibPolling, aRuntimeRestartDuringTheStateRequestFailsThePoll) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    poll();
    model->setLease(Json{{"leaseId", "l1"}}, clock->monotonic() + 5s);
    // The transport re-reads the access file's boot id through configure; a restart while the
    // request waits leaves the reply of an old run, which is refused.
    runtime.hold("state");
    Awaited<Nothing> done;
    auto polling = asValue(model->refresh());
    auto collecting = collect(&polling, &done);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    dir.writeAccess(QuibStateDirectory::access("boot-3"));
    model->configure();
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return done.done; }));
    EXPECT_EQ(model->status(), kUnconfirmed);
    EXPECT_FALSE(model->guide());
    EXPECT_FALSE(model->lease());
}

TEST_F(QuibPolling, theLoopPollsEveryTwoSecondsOnceAndNeverOverlaps) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    model->activate(window);  // starts the loop
    // activate has already started the loop, so these two calls must not add another. A second
    // loop would show as extra state requests and extra waits below.
    model->start();
    model->start();
    ASSERT_TRUE(spinUntil([&] { return stateRequests() == 1 && !model->busy(); }));
    for (int poll = 2; poll <= 4; ++poll) {
        stepped->tick();
        ASSERT_TRUE(spinUntil([&] { return stateRequests() == poll && !model->busy(); }));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(stateRequests(), 4) << "one loop, one poll per wait";
    // Polls 1 to 4 are each followed by a wait, and the fourth wait is still open here. That makes
    // four entries for three ticks.
    ASSERT_EQ(stepped->sleeps().size(), 4u);
    for (auto sleep : stepped->sleeps()) EXPECT_EQ(sleep, 2000ms);

    // A poll running when the loop's wait ends: the loop's poll is dropped.
    runtime.hold("state");
    auto woken = asValue(model->refresh());
    Awaited<Nothing> done;
    auto collecting = collect(&woken, &done);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    // Ends the fourth wait while the poll started by hand is held. The loop's own poll returns at
    // once and the loop goes into its fifth wait, so the fifth state request is the one made by
    // hand.
    stepped->tick();
    ASSERT_TRUE(spinUntil([&] { return stepped->sleeps().size() == 5u; }));
    EXPECT_EQ(stateRequests(), 5) << "the loop's poll found one running and returned";
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return done.done; }));
}

TEST_F(QuibPolling, theLoopStopsWhenTheModelGoes) {
    runtime.route("state", [](const Json&) { return Json{{"identityState", "none"}}; });
    model->start();
    ASSERT_TRUE(spinUntil([&] { return stateRequests() == 1 && !model->busy(); }));
    // The loop is in its wait when the model is destroyed. The two ticks after it would wake a
    // loop that had survived.
    model.reset();
    stepped->tick();
    stepped->tick();
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(stateRequests(), 1);
}

// The application's clock: a wait ends on time, or at once when its owner goes, so no wait is
// left pending (its frame and timer holding only each other) once the model is gone.
TEST(QuibClockWait, endsOnTimeOrAtOnceWhenItsOwnerGoes) {
    ensureCoreApplication();
    const ConnectorQuibClock clock;
    struct Case {
        std::chrono::milliseconds duration;
        bool ownerGoes;
    };
    // The 24 h wait cannot run out during the test, so only the loss of its owner can end it. The
    // 20 ms wait keeps its owner and needs the event loop to finish.
    for (const Case& c : {Case{20ms, false}, Case{24h, true}}) {
        SCOPED_TRACE(c.ownerGoes ? "owner goes" : "on time");
        auto owner = std::make_unique<QObject>();
        Awaited<Nothing> done;
        auto waiting = asValue(clock.sleep(c.duration, *owner));
        auto collecting = collect(&waiting, &done);
        EXPECT_FALSE(done.done);
        if (c.ownerGoes) {
            owner.reset();
            EXPECT_TRUE(done.done) << "ended with its owner, without the event loop";
        } else {
            EXPECT_TRUE(spinUntil([&] { return done.done; }, 5s));
        }
    }
}

TEST(QuibEndpointName, namesTheDesktopByItsHostOrAsConnector) {
    EXPECT_EQ(ConnectorQuibModel::desktopEndpointName("studio"), "桌面 · studio");
    // An empty host name gets a fixed name, so the label does not end after the separator.
    EXPECT_EQ(ConnectorQuibModel::desktopEndpointName(""), "桌面 · Connector");
}

}  // namespace
}  // namespace vessik::test

namespace vessik::test {
namespace {

// The text tells the tests how a poll ended: kHere after a renewed lease, kElsewhere when the
// presence names another holder, and kAuthorityElsewhere when the companion is known but this
// desktop does not ask for the right to show it.
constexpr const char* kHere = "QUIB 正在这里陪伴你。";
constexpr const char* kAuthorityElsewhere = "同一 QUIB 的生命副本已保留；显示权由仲裁端授予。";
constexpr const char* kElsewhere = "QUIB 正在其他位置，点击接回。";

// A companion proved by its signed life record alone (no residence ledger): the runtime's
// presence lease is this desktop's display right.
class QuibSignedLifePolling : public QuibPolling {
protected:
    // The handlers read the members when a request arrives, so an assignment in a test takes
    // effect with the next poll.
    QuibSignedLifePolling() {
        runtime.route("state", [this](const Json&) {
            Json fields = signedLifeFields();
            // Keys in state replace those of the signed record, so a test can set or override
            // single fields of the reply.
            for (auto& [key, value] : state.items()) fields[key] = value;
            return fields;
        });
        runtime.route("endpoint", [this](const Json&) { return registration; });
        runtime.route("renew", [this](const Json&) { return renewed; });
    }
    // validForMs is a duration, not a point in time; the model turns it into a deadline on its own
    // monotonic clock. The endpoint and epoch are fixed so that tests can compare whole leases.
    static Json lease(const std::string& id, int64_t validForMs) {
        return {{"leaseId", id}, {"endpointId", "qep_runtime-side"}, {"validForMs", validForMs}, {"epoch", 3}};
    }
    // Activating the window starts the loop, whose first poll runs at once. Returns when the model
    // is idle again, with the loop in its first wait.
    void open() {
        model->activate(window);
        ASSERT_TRUE(spinUntil([&] { return stateRequests() >= 1 && !model->busy(); }));
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> sent;
        for (const auto& operation : runtime.operations()) sent.push_back(operation["kind"]);
        return sent;
    }

    Json signedLifeFields() const {
        return signer.stateFields(std::nullopt, signer.signedLife(1, QuibCompanionSigner::life("quib")));
    }

    QuibCompanionSigner signer;
    Json state = {{"role", "authority"}};
    // Valid for 10,000 ms, while renewed grants 5,000 ms, so a test can tell from the lease which
    // of the two replies it came from.
    Json registration = {{"presence", {{"mustHide", false}, {"lease", lease("L1", 10'000)}}}};
    Json renewed = {{"presence", {{"mustHide", false}, {"lease", lease("L1", 5'000)}}}};
};

// canWake depends on the role alone here: without "authority" it is false, and with it the desktop
// may offer the take-back even in the background or without a window. In none of the cases may the
// poll register or renew.
TEST_F(QuibSignedLifePolling, onlyTheAuthorityInTheForegroundWithAWindowMayShow) {
    struct Case {
        const char* name;
        Json role;
        bool foreground;
        bool window;
        bool canWake;
    };
    const Case cases[] = {
        {"no role", nullptr, true, true, false},
        {"another role", "peer", true, true, false},
        {"authority in the background", "authority", false, true, true},
        {"authority without a window", "authority", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model per case, so that the foreground flag and window of the case before do not
        // carry over.
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        if (c.role.is_null()) state.erase("role");
        else state["role"] = c.role;
        model->setForeground(c.foreground);
        if (c.window) open();
        else poll();
        EXPECT_EQ(model->canWake(), c.canWake);
        EXPECT_EQ(model->status(), kAuthorityElsewhere);
        EXPECT_FALSE(model->lease());
        EXPECT_TRUE(runtime.operations().empty());
        EXPECT_EQ(runtime.count("renew"), 0);
    }
}

// The poll that publishes the companion builds its view, which finds that the web engine cannot
// run: that poll ends there, and neither it nor a later one offers the take-back or sends anything.
TEST_F(QuibSignedLifePolling, aRendererFoundMissingWhileThePollBuildsThePetEndsThePollForGood) {
    // Acts as a view that fails while it is being built: it reports the missing engine from inside
    // the signal, in the middle of the poll. The test for rendererAvailable keeps it from
    // reporting again if that report raises the signal once more.
    QObject::connect(model.get(), &ConnectorQuibModel::changed, [this] {
        if (model->quibID() && model->rendererAvailable())
            model->rendererUnavailable(ConnectorQuibRendererFailure::engineCannotRun);
    });
    open();
    EXPECT_FALSE(model->rendererAvailable());
    EXPECT_FALSE(model->canWake());
    EXPECT_EQ(model->status(), ConnectorQuibModel::kEngineCannotRunStatus);
    EXPECT_TRUE(runtime.operations().empty()) << "no registration or lease taken";
    EXPECT_EQ(runtime.count("renew"), 0);
    const int asked = stateRequests();
    // The loop may go on ticking, but its polls have to stop before the state request, so the
    // count must not move.
    for (int tick = 0; tick < 3; ++tick) {
        stepped->tick();
        spinUntil([&] { return !model->busy(); }, 200ms);
    }
    EXPECT_EQ(stateRequests(), asked) << "later polls send nothing";
    EXPECT_FALSE(model->canWake());
    EXPECT_EQ(model->status(), ConnectorQuibModel::kEngineCannotRunStatus);
}

TEST_F(QuibSignedLifePolling, theAuthorityRegistersOnceThenRenewsTheLeaseOnEveryPoll) {
    open();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"}));
    EXPECT_EQ(runtime.operations()[0]["data"]["kind"], "connector");
    EXPECT_TRUE(model->registered());
    ASSERT_EQ(runtime.count("renew"), 1);
    // Builds the expected request: the lease's id, endpoint and epoch as the runtime gave them,
    // without validForMs and with the companion's id added.
    Json body = lease("L1", 0);
    body.erase("validForMs");
    body["quibId"] = *model->quibID();
    EXPECT_EQ(runtime.bodies("renew")[0], body) << "the registration's presence, its validity left out";
    EXPECT_EQ(model->status(), kHere);
    EXPECT_EQ(*model->lease(), lease("L1", 5'000));
    EXPECT_EQ(*model->deadline(), stepped->monotonic() + 5'000ms);

    // Registered: later polls renew the lease named by the state reply.
    state["presence"] = {{"mustHide", false}, {"lease", lease("L1", 5'000)}};
    // The lease lasts 5,000 ms and the loop waits 2,000 ms between polls, so about 3,000 ms are
    // left when the next renewal is due. The deadline is set anew from the current time and does
    // not add up.
    for (int poll = 2; poll <= 4; ++poll) {
        stepped->tick();
        ASSERT_TRUE(spinUntil([&] { return runtime.count("renew") == poll && !model->busy(); }));
        EXPECT_EQ(*model->deadline(), stepped->monotonic() + 5'000ms) << "renewed every 2 s";
    }
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"}));
}

TEST_F(QuibSignedLifePolling, aRenewReplyOutsideTheRuleHidesAndDropsTheLease) {
    struct Case {
        const char* name;
        Json presence;
    };
    // 0 and 10,001 lie just outside the validity the model accepts. The other cases keep a usable
    // number but lack a field or name a lease that was not asked about.
    const Case cases[] = {
        {"validity 0", {{"mustHide", false}, {"lease", lease("L1", 0)}}},
        {"validity 10,001", {{"mustHide", false}, {"lease", lease("L1", 10'001)}}},
        {"validity not an integer", {{"mustHide", false}, {"lease", lease("L1", 0)}}},
        {"no mustHide", {{"lease", lease("L1", 5'000)}}},
        {"another lease id", {{"mustHide", false}, {"lease", lease("L2", 5'000)}}},
        {"no lease", {{"mustHide", false}}},
    };
    open();
    ASSERT_TRUE(model->lease());
    state["presence"] = {{"mustHide", false}, {"lease", lease("L1", 5'000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renewed = {{"presence", c.presence}};
        // lease() takes an integer, so the fractional validity has to be put into the reply
        // afterwards.
        if (std::string(c.name) == "validity not an integer") renewed["presence"]["lease"]["validForMs"] = 5000.5;
        // The case before has dropped the lease. Without a new one, the check below would pass
        // even if this reply were ignored.
        model->setLease(lease("L1", 5'000), stepped->monotonic() + 5s);
        poll();
        EXPECT_FALSE(model->lease());
        EXPECT_EQ(model->status(), kHere) << "the status stays";
    }
}

TEST_F(QuibSignedLifePolling, aRenewReplyArrivingAfterItsValidityIsNotAdopted) {
    open();
    state["presence"] = {{"mustHide", false}, {"lease", lease("L1", 5'000)}};
    renewed = {{"presence", {{"mustHide", false}, {"lease", lease("L1", 1'000)}}}};
    runtime.hold("renew");
    Awaited<Nothing> done;
    auto polling = asValue(model->refresh());
    auto collecting = collect(&polling, &done);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    // Exactly the granted 1,000 ms, so nothing is left when the reply arrives: reaching the limit
    // already counts as expired. The earlier lease was good for 5,000 ms and must be gone as well.
    stepped->advance(1'000ms);  // counted from before the request was sent
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return done.done; }));
    EXPECT_FALSE(model->lease());
}

// The renewed lease belongs to the endpoint of the old window. Adopting it would let the new
// window show the companion on a right that its own endpoint was not given.
TEST_F(QuibSignedLifePolling, aWindowChangeWhileTheRenewWaitsDropsTheReply) {
    open();
    state["presence"] = {{"mustHide", false}, {"lease", lease("L1", 5'000)}};
    runtime.hold("renew");
    Awaited<Nothing> done;
    auto polling = asValue(model->refresh());
    auto collecting = collect(&polling, &done);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    model->activate(QUuid::createUuid());
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return done.done; }));
    EXPECT_FALSE(model->lease());
    EXPECT_FALSE(model->registered()) << "the new endpoint registers again";
}

TEST_F(QuibSignedLifePolling, aRegistrationAnsweredAfterTheEndpointChangedRegistersNothing) {
    runtime.hold("endpoint");
    // open() would wait for the poll to end, which it cannot do while the registration is held, so
    // the window is activated directly.
    model->activate(window);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }));
    model->activate(QUuid::createUuid());  // a new endpoint while the old one's registration waits
    runtime.release();
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_FALSE(model->registered()) << "the new endpoint was never registered";
    EXPECT_FALSE(model->lease());
    EXPECT_EQ(runtime.count("renew"), 0);
}

// A rejected receipt is final and frees the slot, so the next poll can send a second registration.
// Until one is accepted the endpoint counts as unregistered and no lease is renewed.
TEST_F(QuibSignedLifePolling, aRegistrationNotAcceptedIsTriedAgainOnTheNextPoll) {
    registration = {{"receipt", {{"state", "rejected"}}}};
    open();
    EXPECT_FALSE(model->registered());
    EXPECT_EQ(runtime.count("renew"), 0);
    registration = {{"presence", {{"mustHide", false}, {"lease", lease("L1", 10'000)}}}};
    poll();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint", "endpoint"}));
    EXPECT_TRUE(model->registered());
    EXPECT_TRUE(model->lease());
}

TEST_F(QuibSignedLifePolling, mustHideGivesTheLeaseBackUnlessAnOperationIsPending) {
    open();
    ASSERT_TRUE(model->lease());
    state["presence"] = {{"mustHide", true}};
    poll();
    // The release may still be under way when the poll returns, so the test waits until it has
    // been sent and settled.
    ASSERT_TRUE(spinUntil([&] { return kinds().size() == 2 && !model->pending(); }));
    EXPECT_EQ(kinds().back(), "release");
    EXPECT_EQ(model->status(), "QUIB 正在前往其他设备。");
    EXPECT_FALSE(model->lease());

    // A queued receipt is not final, so the life operation keeps the slot. The next poll still
    // shows that the companion is leaving, but it cannot send a release.
    runtime.route("life", [](const Json&) { return Json{{"receipt", {{"state", "queued"}}}}; });
    await(model->operation("life", Json::object()));
    ASSERT_TRUE(model->pending());
    model->setLease(lease("L1", 5'000), stepped->monotonic() + 5s);
    poll();
    EXPECT_EQ(kinds().back(), "life") << "no release while an operation is pending";
    EXPECT_EQ(model->status(), "QUIB 正在前往其他设备。");
}

TEST_F(QuibSignedLifePolling, takingTheCompanionBackAcquiresAtThePresenceEpoch) {
    // The registration succeeds but names another holder and grants no lease, so the model starts
    // out with the companion elsewhere.
    registration = {{"presence", {{"mustHide", false}, {"holderEndpointId", "qep_elsewhere"}}}};
    open();
    EXPECT_EQ(model->status(), kElsewhere);
    struct Case {
        const char* name;
        Json presence;
        Json expected;
    };
    // The epoch is passed on as it stands in the presence, here 7. If the epoch or the whole
    // presence is missing, the acquire is sent with 0.
    const Case cases[] = {
        {"epoch 7", {{"mustHide", false}, {"holderEndpointId", "qep_elsewhere"}, {"epoch", 7}}, 7},
        {"no epoch", {{"mustHide", false}, {"holderEndpointId", "qep_elsewhere"}}, 0},
        {"no presence", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.presence.is_null()) state.erase("presence");
        else state["presence"] = c.presence;
        // wake() asks for the take-back and leads to a poll. Sending the acquire uses the wish up,
        // so wantsWake is false again and later polls do not repeat it.
        model->wake();
        ASSERT_TRUE(spinUntil([&] { return !model->busy() && !model->pending(); }));
        EXPECT_EQ(kinds().back(), "acquire");
        EXPECT_EQ(runtime.operations().back()["data"], Json({{"expectedEpoch", c.expected}}));
        EXPECT_FALSE(model->wantsWake());
        EXPECT_EQ(model->status(), "正在接回你的 QUIB…");
    }

    runtime.route("life", [](const Json&) { return Json{{"receipt", {{"state", "queued"}}}}; });
    await(model->operation("life", Json::object()));
    state["presence"] = {{"mustHide", false}, {"holderEndpointId", "qep_elsewhere"}};
    model->wake();
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_EQ(kinds().back(), "life") << "no acquire while an operation is pending";
    EXPECT_EQ(model->status(), kElsewhere);
}

// A desktop that returns to the foreground must not take the companion from another holder. The
// wish to resume is used up once a presence gives an answer, be it free or held; without a
// presence it is kept, so a later poll can decide.
TEST_F(QuibSignedLifePolling, backFromTheBackgroundTheLeaseIsAskedForOnlyWhenNobodyHoldsIt) {
    struct Case {
        const char* name;
        Json presence;
        bool acquires;
        bool intentKept;
    };
    const Case cases[] = {
        {"unheld", {{"mustHide", false}, {"holderEndpointId", nullptr}}, true, false},
        {"held elsewhere", {{"mustHide", false}, {"holderEndpointId", "qep_elsewhere"}}, false, false},
        {"no presence", nullptr, false, true},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a lease of its own before the model goes to the background, whatever the
        // case before left behind.
        model->setLease(lease("L1", 5'000), stepped->monotonic() + 5s);
        model->setForeground(false);
        // The operation slot has to be free before the poll, otherwise a pending operation and not
        // the presence would stop the acquire.
        ASSERT_TRUE(spinUntil([&] { return !model->pending(); }));
        model->setForeground(true);
        ASSERT_TRUE(model->resumeOnlyWhenUnheld());
        if (c.presence.is_null()) state.erase("presence");
        else state["presence"] = c.presence;
        // The first case has already acquired once, so the change is compared and not the total.
        const auto before = runtime.applied("acquire");
        poll();
        EXPECT_EQ(runtime.applied("acquire"), before + (c.acquires ? 1 : 0));
        EXPECT_EQ(model->resumeOnlyWhenUnheld(), c.intentKept);
        ASSERT_TRUE(spinUntil([&] { return !model->pending(); }));
    }
}

}  // namespace
}  // namespace vessik::test
