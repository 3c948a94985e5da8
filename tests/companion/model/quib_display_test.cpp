/*
 * Tests when a ConnectorQuibModel may show its companion on this desktop and how it gives the
 * display back. A local runtime holds GET requests unanswered until teardown, so the tests play
 * the poll's part themselves by setting a lease directly. Leaving the window or the foreground
 * drops the lease and queues a "release" POST, which posts() and releases() read back from the
 * server. Visibility is checked as the joint result of active window, foreground, gate owner,
 * presentation, guide, lease deadline and renderer. Lease deadlines run on the fixture's clock,
 * which is moved by hand, while waits for the runtime take real time.
 */
#include <atomic>
#include <thread>

#include "QuibModelFixture.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibPendingReceipt.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;
using Presentation = ConnectorQuibPresentation;

// Installs its handler before any window is activated and attaches one personal gate, whose hide
// callback counts into `hidden`. The handler captures this object, so the runtime has to stop
// before the object's members go away.
class QuibDisplay : public QuibModelTest {
protected:
    QuibDisplay() {
        setHandler([this](const TestHttpRequest& request) {
            if (request.method == "GET") {
                // The polls that activation starts wait here until the test ends: these tests
                // drive the gates alone.
                std::unique_lock lock(m_pollMutex);
                // The predicate makes a GET that arrives after m_ending was set return at once
                // instead of waiting for a notification that has already passed.
                m_pollEnd.wait(lock, [this] { return m_ending; });
                // A poll let go at teardown gets an error status and an empty object, so it brings
                // no lease or companion with it.
                return TestHttpResponse{503, "{}", {}};
            }
            // A runtime too slow to answer before the application ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(postDelayMs.load()));
            // An empty string is not valid JSON, so a request without a body is read as an empty
            // object.
            const Json body = request.body.empty() ? Json::object() : json::parse(request.body);
            Json reply = runtimeReply();
            // The receipt echoes the request's operationId, which is what settles the operation. A
            // reply without a receipt leaves it pending, as the background test with a pending
            // operation relies on.
            if (body.contains("operationId"))
                reply["receipt"] = {{"state", "accepted"}, {"operationId", body["operationId"]}};
            return TestHttpResponse{200, reply.dump(), {}};
        });
        configured();
        window = QUuid::createUuid();
        gate = QUuid::createUuid();
        model->attachGate(gate, Presentation::personal, [this] { ++hidden; });
        // Attaching a gate hides views, so the count restarts here and tests see only the hides
        // they cause.
        hidden = 0;
    }
    ~QuibDisplay() override {
        {
            // Setting the flag under the mutex keeps a handler from testing the predicate, missing
            // the notification and then sleeping on.
            std::lock_guard lock(m_pollMutex);
            m_ending = true;
        }
        m_pollEnd.notify_all();
        // Stop here and not in a base destructor: the handlers use the mutex, the condition
        // variable and postDelayMs, which are destroyed as soon as this body ends. The waiting
        // GETs have to be woken first.
        stopRuntime();
    }
    // The operations the runtime received (the polls' state requests left out).
    std::vector<TestHttpRequest> posts() const {
        std::vector<TestHttpRequest> sent;
        for (const auto& request : server.requests()) {
            if (request.method == "POST") sent.push_back(request);
        }
        return sent;
    }
    // A lease held until `validFor` from now, as the poll leaves it.
    void holdLease(Json lease = {{"endpointId", "qep_lease-endpoint"}, {"epoch", 4}, {"validForMs", 10'000}},
                   std::chrono::milliseconds validFor = std::chrono::milliseconds(10'000)) {
        // The deadline comes from validFor alone. A validForMs inside the lease is not read here,
        // so a lease that says 500 still gets a deadline 10,000 ms away unless the second argument
        // changes too.
        model->setLease(std::move(lease), clock->monotonic() + validFor);
    }
    // The release operations the runtime received, once the model's tasks have run.
    std::vector<Json> releases(std::size_t expected) {
        // `expected` is a minimum and a timeout is not reported, so callers check the size
        // themselves. With 0 the wait still lasts until nothing is pending. Every POST is
        // returned, whatever its kind.
        spinUntil([&] { return posts().size() >= expected && !model->pending(); }, std::chrono::seconds(5));
        std::vector<Json> sent;
        for (const auto& request : posts()) sent.push_back(json::parse(request.body));
        return sent;
    }
    // Everything a published, personal companion with a live lease needs.
    void showable() {
        // Activation precedes the lease because a change of window drops a lease that is already
        // held.
        model->activate(window);
        model->publishCompanion("quib_1", Json{{"stage", "quib"}, {"satiety", 5}});
        holdLease();
    }

    QUuid window;
    QUuid gate;
    int hidden = 0;
    // In milliseconds. The test writes it while handlers on the server's side read it, hence the
    // atomic.
    std::atomic<int> postDelayMs{0};

private:
    std::mutex m_pollMutex;
    std::condition_variable m_pollEnd;
    // Guarded by m_pollMutex, and not set back to false once true.
    bool m_ending = false;
};

TEST_F(QuibDisplay, activatingTheSameWindowAgainOnlyStartsPolling) {
    model->activate(window);
    const auto endpoint = model->endpoint();
    const auto generation = model->generation();
    holdLease();
    model->activate(window);
    EXPECT_TRUE(model->started());
    EXPECT_EQ(model->endpoint(), endpoint);
    EXPECT_EQ(model->generation(), generation);
    EXPECT_TRUE(model->lease());
    // Asking for zero still waits out pending work, so a release sent by mistake would appear in
    // the list.
    EXPECT_TRUE(releases(0).empty());
}

TEST_F(QuibDisplay, anotherWindowHidesReleasesAndRegistersANewEndpoint) {
    model->activate(window);
    const auto endpoint = model->endpoint();
    model->setRegistered(true);
    holdLease();
    const auto generation = model->generation();
    model->activate(QUuid::createUuid());
    EXPECT_GT(hidden, 0);
    EXPECT_FALSE(model->lease());
    EXPECT_NE(model->endpoint(), endpoint);
    EXPECT_TRUE(ConnectorQuibPendingReceipt::isEndpointID(model->endpoint()));
    EXPECT_FALSE(model->registered());
    // A direct switch counts as one change, although it both leaves the old window and enters the
    // new one.
    EXPECT_EQ(model->generation(), generation + 1);
    const auto sent = releases(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["kind"], "release");
    EXPECT_EQ(sent[0]["endpointId"], "qep_lease-endpoint") << "the lease's own endpoint";
    // The release takes endpoint and epoch from the lease, drops validForMs and adds `hidden`.
    EXPECT_EQ(sent[0]["data"], Json({{"endpointId", "qep_lease-endpoint"}, {"epoch", 4}, {"hidden", true}}));
}

TEST_F(QuibDisplay, aLeaseWithoutEndpointIsReleasedForTheCurrentEndpoint) {
    model->activate(window);
    const auto endpoint = model->endpoint();
    holdLease({{"epoch", 2}, {"validForMs", 500}});
    model->hideDesktop();
    const auto sent = releases(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["endpointId"], endpoint);
    EXPECT_FALSE(sent[0]["data"].contains("validForMs"));
    EXPECT_FALSE(model->wantsWake());
}

TEST_F(QuibDisplay, leavingTheWindowOrTheForegroundGivesTheLeaseBack) {
    struct Case {
        const char* name;
        std::function<void(ConnectorQuibModel&, const QUuid&)> leave;
        // Expected flag after leaving with a lease held. Only going to the background sets it;
        // deactivating and hiding do not.
        bool resumeOnlyWhenUnheld;
    };
    const Case cases[] = {
        {"deactivate", [](ConnectorQuibModel& m, const QUuid& w) { m.deactivate(w); }, false},
        {"background", [](ConnectorQuibModel& m, const QUuid&) { m.setForeground(false); }, true},
        {"hide", [](ConnectorQuibModel& m, const QUuid&) { m.hideDesktop(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case keeps the flag and the lease of one case out of the next. The
        // runtime is shared, so its requests add up and are counted from `before`.
        ConnectorQuibModel quib(dir.root(), clock);
        quib.configure();
        quib.activate(window);
        const auto endpoint = quib.endpoint();
        const auto before = posts().size();
        quib.setLease(Json{{"epoch", 1}, {"validForMs", 2000}}, clock->monotonic() + std::chrono::seconds(2));
        c.leave(quib, window);
        EXPECT_FALSE(quib.lease());
        EXPECT_EQ(quib.resumeOnlyWhenUnheld(), c.resumeOnlyWhenUnheld);
        EXPECT_EQ(quib.endpoint(), endpoint) << "the endpoint and its registration stay";
        // The equality is deliberate: a second POST would make the condition unreachable and fail
        // the case.
        ASSERT_TRUE(spinUntil([&] { return posts().size() == before + 1 && !quib.pending(); }));
        EXPECT_EQ(json::parse(posts().back().body)["kind"], "release");
    }
}

// Quitting while the companion is shown: the release gets a short wait. Answered, it is settled;
// unanswered, it is taken back from the pending file, so that the next start has the slot free.
TEST_F(QuibDisplay, quittingWaitsBrieflyForTheReleaseAndNeverLeavesItPending) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "unanswered");
        // The slow answer takes 3000 ms against a quit limit of 1 second. Returning in under 2000
        // ms therefore proves that the call did not sit out the answer.
        postDelayMs = answered ? 0 : 3000;
        ConnectorQuibModel quib(dir.root(), clock);
        quib.configure();
        quib.activate(window);
        quib.setLease(Json{{"epoch", 1}, {"validForMs", 2000}}, clock->monotonic() + std::chrono::seconds(2));
        const auto before = posts().size();
        quib.setForeground(false);
        // The operation is already recorded as pending when setForeground returns, before any
        // answer can settle it.
        ASSERT_TRUE(quib.releasing());
        ASSERT_TRUE(quib.pending());
        // Real time is measured here, because the fixture's clock does not move while the call
        // blocks.
        const auto started = std::chrono::steady_clock::now();
        quib.finishReleaseBeforeQuit(std::chrono::seconds(1));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_LT(waited, std::chrono::milliseconds(2000));
        EXPECT_FALSE(quib.releasing());
        EXPECT_FALSE(quib.pending());
        EXPECT_EQ(pendingFile(), "{}");
        if (answered) {
            ASSERT_EQ(posts().size(), before + 1);
            EXPECT_EQ(json::parse(posts().back().body)["kind"], "release");
        } else {
            // Without an answer the whole second is used up before the record is withdrawn.
            EXPECT_GE(waited, std::chrono::milliseconds(1000));
        }
    }
    postDelayMs = 0;
}

// Only real changes count. From `start` the steps give +1 for the background, +2 for the
// foreground, +3 for activation and +4 for deactivation, while repeating the current state or
// naming an inactive window adds nothing.
TEST_F(QuibDisplay, foregroundChangesAndDeactivationRaiseTheGeneration) {
    const auto start = model->generation();
    model->setForeground(true);
    EXPECT_EQ(model->generation(), start) << "already in the foreground";
    model->deactivate(window);
    EXPECT_EQ(model->generation(), start) << "not the active window";
    model->setForeground(false);
    EXPECT_FALSE(model->resumeOnlyWhenUnheld()) << "no lease was held";
    EXPECT_EQ(model->generation(), start + 1);
    model->setForeground(true);
    EXPECT_EQ(model->generation(), start + 2);
    model->activate(window);
    model->deactivate(window);
    EXPECT_FALSE(model->activeWindow());
    EXPECT_EQ(model->generation(), start + 4);
    EXPECT_TRUE(releases(0).empty());
}

TEST_F(QuibDisplay, goingToTheBackgroundWithAPendingOperationHidesWithoutARelease) {
    // These replies carry no receipt, so the "life" operation is still pending after it was
    // answered.
    setHandler([](const TestHttpRequest&) { return TestHttpResponse{200, runtimeReply().dump(), {}}; });
    await(model->operation("life", Json::object()));
    ASSERT_TRUE(model->pending());
    const auto before = server.requests().size();
    holdLease();
    model->setForeground(false);
    EXPECT_GT(hidden, 0);
    // The flag is set because a lease was held, even though no release could be sent for it.
    EXPECT_TRUE(model->resumeOnlyWhenUnheld());
    // Gives queued work a turn, so that a wrongly started release has a chance to show in the
    // count.
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(QuibDisplay, theLastAttachedGateOwnsTheDisplay) {
    int secondHidden = 0;
    const QUuid second = QUuid::createUuid();
    model->attachGate(second, Presentation::guide, [&] { ++secondHidden; });
    EXPECT_EQ(hidden, 1) << "every attachment hides all views first";
    EXPECT_EQ(model->gateOwner(), second);
    EXPECT_EQ(model->gatePresentation(), Presentation::guide);
    model->detachGate(second);
    EXPECT_EQ(secondHidden, 1);
    // Ownership does not fall back to the gate attached earlier; that gate would have to attach
    // again. The presentation keeps its last value, so it means nothing without an owner.
    EXPECT_FALSE(model->gateOwner());
    EXPECT_EQ(model->gatePresentation(), Presentation::guide);
    // Detaching a gate that no longer owns the display is a no-op and does not run its callback
    // again.
    model->detachGate(second);
    EXPECT_EQ(secondHidden, 1);
}

TEST_F(QuibDisplay, visibilityFollowsEveryGateInOrder) {
    showable();
    EXPECT_TRUE(model->hasDisplayRight(window));
    EXPECT_TRUE(model->visible(window, gate, Presentation::personal));
    EXPECT_FALSE(model->visible(window, gate, Presentation::guide)) << "another presentation";
    EXPECT_FALSE(model->visible(window, QUuid::createUuid(), Presentation::personal)) << "not the owner";
    EXPECT_FALSE(model->hasDisplayRight(QUuid::createUuid()));

    model->setGuide(true);
    EXPECT_FALSE(model->visible(window, gate, Presentation::personal)) << "personal while the guide shows";
    model->setGuide(false);

    // Lands exactly on the 10,000 ms deadline, which shows that the deadline itself no longer
    // counts as valid.
    clock->advance(std::chrono::milliseconds(10'000));
    EXPECT_TRUE(model->lease()) << "still held until the next hide";
    EXPECT_FALSE(model->hasDisplayRight(window)) << "but the deadline passed";

    const QUuid guideGate = QUuid::createUuid();
    model->attachGate(guideGate, Presentation::guide, [] {});
    model->setGuide(true);
    EXPECT_FALSE(model->visible(window, guideGate, Presentation::guide)) << "a companion is published";
    model->publishCompanion(std::nullopt, Json::object());
    // The lease ran out above and was not renewed, so the guide's visibility does not depend on
    // the display right.
    EXPECT_TRUE(model->visible(window, guideGate, Presentation::guide));
    model->setForeground(false);
    EXPECT_FALSE(model->visible(window, guideGate, Presentation::guide));
}

// No window is active and no lease is held here, so roaming depends on the companion's state and
// the guide alone. Satiety must be an integer of at least 3. Any numeric sickAt means sick, even
// 0, while a non-numeric one is ignored. Sleep ends at sleepUntil itself: `now` is awake, `now +
// 1` is not.
TEST_F(QuibDisplay, roamingNeedsAHatchedFedHealthyAwakeCompanion) {
    // Read once, so the two sleepUntil cases lie exactly on the boundary and one millisecond past
    // it.
    const int64_t now = clock->wallMs();
    struct Case {
        const char* name;
        Json state;
        bool roams;
    };
    const Case cases[] = {
        {"hatched and fed", {{"stage", "quib"}, {"satiety", 3}}, true},
        {"satiety 2", {{"stage", "quib"}, {"satiety", 2}}, false},
        {"satiety not an integer", {{"stage", "quib"}, {"satiety", 3.5}}, false},
        {"an egg", {{"stage", "egg"}, {"satiety", 9}}, false},
        {"sick since 0", {{"stage", "quib"}, {"satiety", 9}, {"sickAt", 0}}, false},
        {"sickAt not a number", {{"stage", "quib"}, {"satiety", 9}, {"sickAt", "x"}}, true},
        {"asleep until now", {{"stage", "quib"}, {"satiety", 9}, {"sleepUntil", now}}, true},
        {"asleep a moment longer", {{"stage", "quib"}, {"satiety", 9}, {"sleepUntil", now + 1}}, false},
    };
    for (const auto& c : cases) {
        model->publishCompanion("quib_1", c.state);
        EXPECT_EQ(model->canRoam(), c.roams) << c.name;
    }
    model->setGuide(true);
    model->publishCompanion("quib_1", {{"stage", "quib"}, {"satiety", 3}});
    EXPECT_FALSE(model->canRoam());
}

TEST_F(QuibDisplay, wakeWithoutALedgerHasNoEpoch) {
    // An epoch can only be taken from a residence ledger. Without one the wish is kept but tied to
    // no epoch.
    model->wake();
    EXPECT_TRUE(model->wantsWake());
    EXPECT_FALSE(model->wakeEpoch());
}

TEST_F(QuibDisplay, anUnavailableRendererWithdrawsEveryViewForGood) {
    showable();
    // Set to true first, so that the false below is known to come from the renderer's failure.
    model->setCanWake(true);
    model->rendererUnavailable();
    EXPECT_FALSE(model->canWake());
    EXPECT_EQ(model->status(), "本机桌面不支持透明悬浮，QUIB 身份与手机端保留。");
    // A second report may replace the status text with a more exact cause, but the renderer stays
    // unavailable.
    model->rendererUnavailable(ConnectorQuibRendererFailure::engineCannotRun);
    EXPECT_EQ(model->status(), "本机网页引擎无法运行，桌面 QUIB 不能显示；QUIB 身份与手机端保留。");
    EXPECT_FALSE(model->rendererAvailable());
    // Even a fresh, unexpired lease does not bring the display right back.
    holdLease();
    EXPECT_FALSE(model->hasDisplayRight(window));
    EXPECT_FALSE(model->visible(window, gate, Presentation::personal));
}

TEST(QuibModelState, startsCheckingIdentityWithNothingShown) {
    ensureCoreApplication();
    // The directory does not exist and configure() is not called, so everything below is what
    // construction alone sets up.
    ConnectorQuibModel quib("/nonexistent");
    EXPECT_EQ(quib.status(), "正在核对 QUIB 身份…");
    EXPECT_FALSE(quib.guide());
    EXPECT_FALSE(quib.canWake());
    EXPECT_FALSE(quib.lease());
    EXPECT_FALSE(quib.quibID());
    EXPECT_TRUE(quib.foreground());
    EXPECT_TRUE(quib.rendererAvailable());
    EXPECT_TRUE(ConnectorQuibPendingReceipt::isEndpointID(quib.endpoint()));
    const auto wait = quib.nextRandomTransfer() - std::chrono::system_clock::now();
    // The delay is drawn from 45 to 90 seconds. The lower bound is 44 because a little time passes
    // between construction and this reading.
    EXPECT_GE(wait, std::chrono::seconds(44));
    EXPECT_LE(wait, std::chrono::seconds(90));
    ConnectorQuibModel other("/nonexistent");
    EXPECT_NE(other.endpoint(), quib.endpoint());
}

}  // namespace
}  // namespace vessik::test
