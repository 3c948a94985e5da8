/*
 * Drives ConnectorQuibModel through the moves of a companion between this desktop and other
 * devices, with the test in the place of the runtime. A test builds a signed ledger in `story`,
 * puts extra reply fields in `extraState` or `renewReply`, polls the model, and then reads back
 * its status text, its lease and the requests that the scripted server recorded. Time and random
 * draws come from `stepped` and `random`, so deadlines and choices are exact. The later tests run
 * a child process that is killed in the middle of a move, and seed the ledger from a replica file
 * on disk. State has to be scripted before open() or poll(), because the replies are built while
 * the poll runs.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QSysInfo>
#include <QThreadPool>

#include "QuibModelFixture.h"
#include "QuibResidenceStory.h"
#include "QuibScriptedRuntime.h"
#include "common/StrictJson.h"
#include "support/SpawnedProcess.h"

extern char** environ;

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// These texts are compared for equality with model->status(), so a new wording in the model has to
// be repeated here.
constexpr const char* kAway = "QUIB好像不在这里，去别的地方看看吧～";
constexpr const char* kOfferAnswered = "已确认接收 QUIB，等待原驻留端完成交接。";
constexpr const char* kTransferring = "正在转移 QUIB，等待接收端确认；生命账本已暂停写入。";
constexpr const char* kEggReturns = "蛋会回到最初的手机，正在等待原出生端接收。";
constexpr const char* kHere = "QUIB 正在这里陪伴你。";
constexpr const char* kUnconfirmed = "QUIB 状态暂未确认；身份、成长与原操作保留。";

// This desktop with a companion whose residence ledger the test writes; the runtime answers
// with the ledger as it stands, and the test scripts presence, offers, accepts and requests.
class QuibResidence : public QuibModelTest {
protected:
    // The host key hash must be the story's in three places: the runtime, the access file and the
    // status file. The files are written before the model is built over the directory, and the
    // model gets the same clock and random source that the tests later steer.
    QuibResidence() : stepped(std::make_shared<SteppedQuibClock>()), random(std::make_shared<ScriptedQuibRandom>()) {
        clock = stepped;
        runtime.hostKeySha256 = story.hostKeySha256();
        Json access = QuibStateDirectory::access();
        access["hostKeySha256"] = story.hostKeySha256();
        dir.writeAccess(access);
        Json status = QuibStateDirectory::status(server.port());
        status["hostKeySha256"] = story.hostKeySha256();
        dir.writeStatus(status);
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        setHandler(runtime.handler());
        gate = QUuid::createUuid();
        model->attachGate(gate, ConnectorQuibPresentation::personal, [this] { ++hidden; });
        // Both routes capture `this` and read the members when a request comes in, so a test can
        // change extraState or renewReply between two polls without routing again.
        runtime.route("state", [this](const Json&) { return companion(extraState); });
        runtime.route("renew", [this](const Json&) { return companion(renewReply); });
    }
    ~QuibResidence() override {
        // Replies held back by hold() are let go first, so that stopping the runtime does not meet
        // a request still waiting for its answer.
        runtime.release();
        stopRuntime();
    }

    // The companion as the runtime describes it now, with `extra` merged in.
    Json companion(const Json& extra) const {
        // The merge is at the top level: a key in `extra` replaces the whole field of that name,
        // so a nested object such as `presence` must be given complete.
        Json fields = story.fields();
        for (auto& [key, value] : extra.items()) fields[key] = value;
        return fields;
    }
    // The first poll: the window opens, which starts the loop (its waits end only on tick()).
    void open() {
        model->activate(QUuid::createUuid());
        // A state request is counted before the model has worked through its reply, so the wait
        // also asks for !busy(); the count alone would let assertions run in the middle of the
        // poll.
        ASSERT_TRUE(spinUntil([&] { return runtime.count("state") >= 1 && !model->busy(); }));
        hidden = 0;
    }
    // Runs one refresh to its end, so what follows sees the finished result and not a poll in
    // progress.
    void poll() { await(model->refresh()); }
    // The operations in the order sent. Comparing the full list also shows that nothing else was
    // sent in between, which a check of the last one would miss.
    std::vector<std::string> kinds() const {
        std::vector<std::string> sent;
        for (const auto& operation : runtime.operations()) sent.push_back(operation["kind"]);
        return sent;
    }
    static Json lease(int64_t validForMs) {
        return {{"leaseId", "lease-1"}, {"endpointId", "qep_x"}, {"validForMs", validForMs}, {"epoch", 1}};
    }

    std::shared_ptr<SteppedQuibClock> stepped;
    std::shared_ptr<ScriptedQuibRandom> random;
    QuibScriptedRuntime runtime;
    QuibResidenceStory story;
    // Merged over the story's fields in state replies. It stays in force until a test changes it,
    // so an offer or request placed here comes back with the next poll too.
    Json extraState = Json::object();
    // Grants 10,000 ms by default, the longest validity the model keeps according to the lease
    // test below.
    Json renewReply = Json{{"presence", {{"mustHide", false}, {"lease", lease(10'000)}}}};
    QUuid gate;
    int hidden = 0;
};

// The phone holds the companion, so the first poll sends a `ready` of its own accord with
// requested false. wake() turns this into a request and adds the ledger's epoch, 1 for a story
// that has just begun.
TEST_F(QuibResidence, anAdultAwayIsAskedBackAndTheWakeRequestCarriesItsEpoch) {
    story.begin(story.phone, "quib");
    open();
    EXPECT_EQ(model->status(), kAway);
    EXPECT_TRUE(model->canWake());
    EXPECT_FALSE(model->registered());
    ASSERT_EQ(runtime.count("ready"), 1);
    // The expected name goes through the model's own function, since the host name differs from
    // machine to machine.
    const Json name = ConnectorQuibModel::desktopEndpointName(QSysInfo::machineHostName().toStdString());
    EXPECT_EQ(runtime.bodies("ready")[0], Json({{"name", name}, {"requested", false}}));

    model->wake();  // asks at the ledger's epoch and hurries a poll
    ASSERT_TRUE(spinUntil([&] { return runtime.count("ready") == 2 && !model->busy(); }));
    EXPECT_EQ(runtime.bodies("ready")[1], Json({{"name", name}, {"requested", true}, {"requestEpoch", 1}}));
    EXPECT_TRUE(runtime.operations().empty()) << "nothing is registered while the companion is away";
}

// Of four offers two deserve an answer: `elsewhere` is addressed to another device, and `forged`
// names this desktop but is signed with otherKey while the phone is the holder.
TEST_F(QuibResidence, everyOfferForThisDesktopIsAnsweredInOrder) {
    story.begin(story.phone, "quib");
    const Json first = QuibResidenceStory::json(story.offer(story.desktop));
    const Json elsewhere = QuibResidenceStory::json(story.offer(story.other));
    const Json forged = QuibResidenceStory::json(
        QuibResidenceOffer::make(story.kQuibID, story.verified.hash, story.desktop, story.otherKey));
    const Json second = QuibResidenceStory::json(story.offer(story.desktop));
    // One route serves both uses of `ready`: a body with an offer is an answer and gets an empty
    // reply, a body without one is the question and gets the list.
    runtime.route("ready", [&](const Json& body) {
        return body.contains("offer") ? Json::object() : Json{{"residenceOffers", {first, elsewhere, forged, second}}};
    });
    open();
    const auto bodies = runtime.bodies("ready");
    // One question plus two answers. With the answers compared by position, this also fixes that
    // `first` is answered before `second`.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1], Json({{"offer", first}}));
    EXPECT_EQ(bodies[2], Json({{"offer", second}}));
    EXPECT_EQ(model->status(), kOfferAnswered);
}

TEST_F(QuibResidence, offersThatAreNotAListOfObjectsCountAsNoneButAnUndecodableOneFails) {
    story.begin(story.phone, "quib");
    // The number 1 is no object, so the list counts as holding no offer and the poll ends
    // normally. The route captures `offers` by reference, which lets the next step swap in another
    // list.
    Json offers = Json::array({1});
    runtime.route("ready", [&](const Json&) { return Json{{"residenceOffers", offers}}; });
    open();
    EXPECT_EQ(runtime.count("ready"), 1);
    EXPECT_EQ(model->status(), kAway);

    // This entry is an object and therefore gets as far as decoding, where a number in payloadB64
    // is refused. The `ready` has gone out by then, hence the count of 2 beside the failed status.
    offers = Json::array({Json{{"payloadB64", 5}}});
    poll();
    EXPECT_EQ(runtime.count("ready"), 2);
    EXPECT_EQ(model->status(), kUnconfirmed) << "a record that is no signed blob fails the poll";
}

TEST_F(QuibResidence, anEggAwayIsNeverAskedBack) {
    story.begin(story.phone, "egg");
    open();
    model->wake();  // asked at the egg's epoch
    // Waiting for the second state request matters: the zero count of `ready` below would prove
    // nothing if the poll that wake() set off had not run yet.
    ASSERT_TRUE(spinUntil([&] { return runtime.count("state") == 2 && !model->busy(); }));
    EXPECT_EQ(model->status(), kAway);
    EXPECT_FALSE(model->canWake());
    EXPECT_FALSE(model->wantsWake());
    EXPECT_EQ(runtime.count("ready"), 0);
}

TEST_F(QuibResidence, theHolderRegistersOnceThenHandsOverWhenTheReceiverAccepts) {
    story.begin(story.phone, "quib");
    // The companion begins on the phone and is then handed to the desktop, so this desktop is the
    // holder but not the birthplace.
    story.handTo(story.desktopKey, story.desktop);
    const QuibLedgerBlob offered = story.offer(story.phone);
    extraState["residencePendingOffer"] = QuibResidenceStory::json(offered);
    Json accepts = Json::array();
    // `accepts` is captured by reference and starts empty, so the offer is repeated to the runtime
    // while nobody has taken it.
    runtime.route("offer", [&](const Json&) { return Json{{"residenceAccepts", accepts}}; });
    open();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"}));
    EXPECT_TRUE(model->registered());
    EXPECT_TRUE(model->isTransferring());
    EXPECT_EQ(model->status(), kTransferring);
    ASSERT_EQ(runtime.count("offer"), 1);
    EXPECT_EQ(runtime.bodies("offer")[0], Json({{"offer", extraState["residencePendingOffer"]}}));

    // The user cancels: the operation goes out, then a poll follows.
    model->cancelTransfer();
    // The scripted state still carries residencePendingOffer after the cancel, so the poll that
    // follows sends the offer again. The count of 2 shows that this poll has reached the step.
    ASSERT_TRUE(spinUntil([&] { return runtime.count("offer") == 2 && !model->busy(); }));
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint", "residenceCancel"}));

    // Accepts without the offer's hash, or for another offer, are passed over; the matching one
    // completes the handoff, and the reply's ledger places the companion on the phone.
    const Json accept = QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, false, offered.hash()));
    // The matching accept stands last, so taking the first entry would fail. The two before it
    // come from the right phone and differ in the hash alone: one has none, the other has 64
    // zeros.
    accepts = {QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, false)),
               QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, false, std::string(64, '0'))), accept};
    // A copy taken at this point shares the ledger the model already holds, and handTo() adds the
    // move to the phone on top. The reply is thus a continuation of the known ledger.
    QuibResidenceStory after = story;
    after.handTo(story.phoneKey, story.phone);
    runtime.route("residenceHandoff", [&](const Json&) { return after.fields(); });
    // Takes the upper bound of a draw, which makes the next random transfer land exactly 90 s
    // after the stepped wall clock.
    random->pick = [](int64_t, int64_t high) { return high; };
    poll();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint", "residenceCancel", "residenceHandoff"}));
    const Json handoff = runtime.operations().back()["data"];
    // The proof must be the accept with the matching hash, sent together with the offer it belongs
    // to.
    EXPECT_EQ(handoff, Json({{"offer", extraState["residencePendingOffer"]}, {"proof", accept}, {"hidden", true}}));
    EXPECT_EQ(model->status(), kAway);
    EXPECT_EQ(model->residenceValue()->holder.id, story.phone.id);
    EXPECT_EQ(model->nextRandomTransfer(), stepped->wall() + 90s);
}

TEST_F(QuibResidence, aHandoverWaitsWhileAnOperationIsPendingAndCannotBeCancelledThen) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    extraState["residencePendingOffer"] = QuibResidenceStory::json(story.offer(story.phone));
    open();
    ASSERT_TRUE(model->isTransferring());
    // A receipt in state `queued` does not settle the operation, so pending() stays true and
    // blocks what follows.
    runtime.route("life", [](const Json&) { return Json{{"receipt", {{"state", "queued"}}}}; });
    await(model->operation("life", Json::object()));
    ASSERT_TRUE(model->pending());
    // Counted after the operation is queued, so that an offer sent by open() is not mistaken for
    // one sent during the wait.
    const int offers = runtime.count("offer");
    model->cancelTransfer();
    poll();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint", "life"})) << "no cancel while an operation is pending";
    EXPECT_EQ(runtime.count("offer"), offers) << "the offer waits too";
    EXPECT_EQ(model->status(), kTransferring);
}

TEST_F(QuibResidence, anEggAwayFromHomeGoesBackOnlyToItsBirthPhone) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    // The stage becomes egg while the desktop is the holder. That gives an egg away from home,
    // whose birth holder is still the phone.
    story.live("egg");
    QuibResidenceStory home = story;
    home.handTo(story.phoneKey, story.phone);
    runtime.route("residenceBegin", [&](const Json&) { return home.fields(); });
    const Json fromPhone = QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, true));
    // The first entry is a requested ready from a device that is not the birthplace, so neither
    // its position nor the request may decide. The second does not decode as a ready and is passed
    // over, unlike an undecodable offer, which fails the poll.
    extraState["residenceRequests"] = {QuibResidenceStory::json(story.ready(story.otherKey, story.other, true)),
                                       Json{{"not", "a ready"}}, fromPhone};
    open();
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint", "residenceBegin"}));
    EXPECT_EQ(runtime.operations().back()["data"], Json({{"proof", fromPhone}, {"hidden", true}}));
    EXPECT_EQ(model->status(), kEggReturns);
    EXPECT_FALSE(model->canWake());
    EXPECT_EQ(model->residenceValue()->holder.id, story.phone.id) << "the reply was verified";
    EXPECT_EQ(runtime.count("renew"), 0) << "an egg on its way home is not shown";
}

TEST_F(QuibResidence, theLeaseIsKeptOnlyForAValidityFromOneToTenThousandMilliseconds) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    // The state keeps naming lease-1, so a case that comes after a refused one can still renew.
    // The presence epoch is 2 and the lease's own is 1; the renew body checked at the end carries
    // the 1.
    extraState["presence"] = {{"mustHide", false}, {"lease", lease(10'000)}, {"epoch", 2}};
    struct Case {
        const char* name;
        Json presence;
        bool kept;
    };
    // The bounds are tested from both sides: 0 is refused and 1 kept, 10,000 kept and 10,001
    // refused. mustHide has to be present and false; when it is missing, the lease is dropped just
    // as when it is true.
    const Case cases[] = {
        {"0 ms", {{"mustHide", false}, {"lease", lease(0)}}, false},
        {"1 ms", {{"mustHide", false}, {"lease", lease(1)}}, true},
        {"10,000 ms", {{"mustHide", false}, {"lease", lease(10'000)}}, true},
        {"10,001 ms", {{"mustHide", false}, {"lease", lease(10'001)}}, false},
        {"no mustHide", {{"lease", lease(5'000)}}, false},
        {"mustHide true", {{"mustHide", true}, {"lease", lease(5'000)}}, false},
        {"another lease id (not compared here)",
         {{"mustHide", false}, {"lease", {{"leaseId", "x"}, {"validForMs", 9}}}},
         true},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renewReply = {{"presence", c.presence}};
        // The stepped clock stands still during the poll, so the deadline can be compared exactly:
        // a validity of 9 ms gives `sent` + 9 ms.
        const auto sent = stepped->monotonic();
        poll();
        EXPECT_EQ(model->lease().has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(*model->lease(), c.presence["lease"]);
            EXPECT_EQ(*model->deadline(),
                      sent + std::chrono::milliseconds(c.presence["lease"]["validForMs"].get<int64_t>()));
            EXPECT_EQ(model->status(), kHere);
        }
    }
    const Json renew = runtime.bodies("renew").back();
    Json expected = lease(10'000);
    expected.erase("validForMs");
    expected["quibId"] = story.kQuibID;
    EXPECT_EQ(renew, expected) << "the lease goes back without its validity, with the companion id";
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"})) << "registered once";
}

TEST_F(QuibResidence, withoutALeaseTheHolderAcquiresOneAtThePresenceEpoch) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    struct Case {
        const char* name;
        Json presence;
        Json expected;
    };
    // The presence has no lease, so the model has to acquire one. It expects epoch 4 when the
    // presence says 4, and 0 when the epoch or the whole presence is missing.
    const Case cases[] = {
        {"epoch 4", {{"mustHide", false}, {"epoch", 4}}, 4},
        {"no epoch", {{"mustHide", false}}, 0},
        {"no presence", nullptr, 0},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null presence stands for a reply without that field, so the key is erased and not sent
        // as null.
        if (c.presence.is_null()) extraState.erase("presence");
        else extraState["presence"] = c.presence;
        poll();
        // Looks at the newest operation, because those of the earlier cases remain in the list.
        ASSERT_EQ(kinds().back(), "acquire");
        EXPECT_EQ(runtime.operations().back()["data"], Json({{"expectedEpoch", c.expected}}));
        EXPECT_FALSE(model->lease());
    }
}

TEST_F(QuibResidence, aRequestedMoveLeavesAtOnceAndARandomOneOnlyOnceItsTimeHasCome) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    extraState["presence"] = {{"mustHide", false}, {"lease", lease(10'000)}};
    const int64_t epoch = story.verified.epoch;
    const Json unrequested = QuibResidenceStory::json(story.ready(story.otherKey, story.other, false));
    // Asks for the move but names epoch + 1, so the request does not count for the current ledger.
    // The device is still a candidate for a random move.
    const Json otherEpoch =
        QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, true, std::nullopt, epoch + 1));
    const Json self = QuibResidenceStory::json(story.ready(story.desktopKey, story.desktop, true));
    // `self` is this desktop's own ready and no place to move to. Two candidates remain:
    // `unrequested` at index 0 and `otherEpoch` at index 1.
    renewReply["residenceRequests"] = {self, unrequested, otherEpoch};
    random->pick = [](int64_t low, int64_t) { return low; };
    open();
    EXPECT_EQ(model->status(), kHere);
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"})) << "before its time no unrequested move starts";

    // Steps the clock by the distance to the drawn time with no margin added, so the move has to
    // start when its time is reached and not some time later.
    stepped->advance(
        std::chrono::duration_cast<std::chrono::milliseconds>(model->nextRandomTransfer() - stepped->wall()));
    random->pick = [](int64_t, int64_t high) { return high; };  // the last of the two candidates
    runtime.route("residenceBegin", [&](const Json&) { return Json{{"receipt", {{"state", "queued"}}}}; });
    // Remembers how many draws there were, so that draws()[drawn] is the first draw of the next
    // poll. A range of 0 to 1 proves that `self` was left out; with three candidates it would be 0
    // to 2.
    auto drawn = random->draws().size();
    poll();
    ASSERT_EQ(kinds().back(), "residenceBegin");
    EXPECT_EQ(runtime.operations().back()["data"], Json({{"proof", otherEpoch}, {"hidden", true}}));
    EXPECT_EQ(random->draws()[drawn], (std::pair<int64_t, int64_t>(0, 1))) << "one of two candidates, uniformly";
    EXPECT_FALSE(model->lease()) << "leaving hides the companion";
    ASSERT_TRUE(model->pending());

    // With the move still unconfirmed a requested ready waits for the operation to settle.
    const Json requested =
        QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, true, std::nullopt, epoch));
    // `requested` names the current epoch and would leave at once if nothing were pending. The
    // queued move holds it back, and the lease is renewed meanwhile, so the companion stays
    // visible.
    renewReply["residenceRequests"] = {unrequested, requested};
    const auto sent = runtime.operations().size();
    poll();
    EXPECT_EQ(runtime.operations().size(), sent);
    EXPECT_TRUE(model->lease()) << "no hiding while the move cannot start";
}

TEST_F(QuibResidence, aRequestedMoveIsChosenBeforeItsTimeWhateverTheRandomTimeSays) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    extraState["presence"] = {{"mustHide", false}, {"lease", lease(10'000)}};
    const Json unrequested = QuibResidenceStory::json(story.ready(story.otherKey, story.other, false));
    const Json requested = QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, true));
    // The requested ready stands second and the clock is not advanced, so it is chosen neither for
    // its position nor because the random time has come.
    renewReply["residenceRequests"] = {unrequested, requested};
    open();
    ASSERT_EQ(kinds(), std::vector<std::string>({"endpoint", "residenceBegin"}));
    EXPECT_EQ(runtime.operations().back()["data"], Json({{"proof", requested}, {"hidden", true}}));
}

TEST_F(QuibResidence, careNeedsALiveLeaseAndNoOperationPending) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    extraState["presence"] = {{"mustHide", false}, {"lease", lease(3'000)}};
    // The renewal must grant 3,000 ms too, since its lease replaces the one from the state and
    // sets the deadline that the test runs into.
    renewReply = {{"presence", {{"mustHide", false}, {"lease", lease(3'000)}}}};
    open();
    ASSERT_TRUE(model->lease());
    // Lands exactly on the deadline. A lease of 3,000 ms is therefore over at 3,000 ms and not one
    // tick later.
    stepped->advance(3'000ms);
    model->care("feed");
    EXPECT_EQ(kinds(), std::vector<std::string>({"endpoint"})) << "the lease ran out by the monotonic clock";

    poll();
    model->care("feed");
    // care() is not awaited, so the test spins until the second operation is recorded and settled.
    // The poll before it renewed the lease at the present clock, which gives care a live one
    // again.
    ASSERT_TRUE(spinUntil([&] { return kinds().size() == 2 && !model->busy() && !model->pending(); }));
    EXPECT_EQ(runtime.operations().back()["data"], Json({{"event", {{"kind", "feed"}}}}));
}

TEST_F(QuibResidence, outOfTheForegroundTheResidenceStepOnlyHides) {
    story.begin(story.phone, "quib");
    open();
    // Taken after open(), so the difference of 1 below counts the background poll by itself.
    const auto sent = server.requests().size();
    model->setForeground(false);
    poll();
    EXPECT_EQ(runtime.count("ready"), 1) << "in the background the residence step only hides";
    EXPECT_EQ(server.requests().size(), sent + 1) << "the state poll alone";
}

// ---- a crash between writing the move and its receipt ----

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The body of the child process in the crash test below, which starts this binary with a filter
// for this suite. In an ordinary run the variable is unset and the test skips itself.
TEST(QuibTransferCrashChild, pollsUntilKilled) {
    const char* state = std::getenv("VESSIK_QUIB_TRANSFER_STATE");
    if (!state) GTEST_SKIP() << "only as the transfer crash test's child";
    ensureCoreApplication();
    // Built from the directory alone, without the fixture's stepped clock and scripted draws, so
    // its polling loop goes on without a test to tick it.
    ConnectorQuibModel quib(state);
    quib.activate(QUuid::createUuid());
    spinUntil([] { return false; }, 60s);
}

// Four steps: the child writes the move and sends it, the runtime applies it but holds the answer,
// the child is killed, and the fixture's model then settles what is left on disk. The move must
// take effect once, whoever learns of the result.
TEST_F(QuibResidence, aMoveWrittenButNeverAnsweredSettlesOnceAfterARestart) {
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    extraState["presence"] = {{"mustHide", false}, {"lease", lease(10'000)}};
    const Json requested = QuibResidenceStory::json(story.ready(story.phoneKey, story.phone, true));
    renewReply["residenceRequests"] = {requested};
    QuibResidenceStory moved = story;
    moved.handTo(story.phoneKey, story.phone);
    std::atomic<bool> begun{false};
    runtime.route("residenceBegin", [&](const Json&) {
        begun = true;  // applied: from now on the runtime's ledger places the companion on the phone
        return moved.fields();
    });
    // Replaces the fixture's state route, so that after the move the polls report the ledger with
    // the phone as holder.
    runtime.route("state", [&](const Json&) { return begun ? moved.fields() : companion(extraState); });
    // Without the hold the child could receive its answer and clear the pending file before it is
    // killed.
    runtime.hold("residenceBegin");

    ProcessLaunch launch;
    launch.argv = {ownExecutable(), "--gtest_filter=QuibTransferCrashChild.*"};
    std::vector<std::string> environment;
    // The child gets a copy of the parent's environment plus the variable that names the state
    // directory, by which it works on the same files as the fixture.
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("VESSIK_QUIB_TRANSFER_STATE=" + dir.root());
    launch.environment = environment;
    launch.input = Stream::null;
    launch.killedWithTest = true;
    auto child = std::make_unique<SpawnedProcess>(launch);
    ASSERT_TRUE(spinUntil([&] { return runtime.arrived(); }, 30s)) << child->err();
    // SIGKILL cannot be caught, so the child runs no cleanup and the file stays as the send left
    // it. wait() makes sure the process is gone before the file is read.
    child->kill(SIGKILL);
    child->wait();
    runtime.release();

    const Json pending = json::parse(pendingFile());
    ASSERT_EQ(pending["kind"], "residenceBegin") << "the move was on disk before it was sent";
    EXPECT_EQ(pending["data"], Json({{"proof", requested}, {"hidden", true}}));

    // The application starts again.
    open();
    // The fixture's model is activated for the first time here, after the child's death, so it has
    // to take the move over from disk. Recovery takes its own requests, hence the wait for both
    // flags before the next poll.
    ASSERT_TRUE(spinUntil([&] { return !model->pending() && !model->recoveringReceipt(); }));
    poll();
    EXPECT_EQ(runtime.applied("residenceBegin"), 1) << "settled by its receipt, never sent again";
    EXPECT_EQ(pendingFile(), "{}");
    EXPECT_EQ(model->residenceValue()->holder.id, story.phone.id);
    EXPECT_EQ(model->status(), kAway);
}

}  // namespace
}  // namespace vessik::test

namespace vessik::test {
namespace {

// Two texts for a replica that is not used: the first for wrong permissions, host or protocol, the
// second for size, which an empty file gets as well.
constexpr const char* kReplicaRefused = "本机 QUIB 副本未通过读取校验。原身份与存档保留，请导出诊断。";
constexpr const char* kReplicaOversized = "QUIB 显示恢复受阻：本机副本超过读取预算。原档保留且未修改，请导出诊断。";

// The runtime's replica file seeds the ledger before the first state request.
class QuibReplicaSeeding : public QuibResidence {
protected:
    // Mode 0600 is the default because a replica that others can read is refused, whatever its
    // content.
    void writeReplica(const std::string& bytes, mode_t mode = 0600) {
        dir.writeFile("quib-v1/state.json", bytes, mode);
    }
    // Signs the story's ledger as it stands at the call; blocks added afterwards are not in the
    // returned bytes.
    std::string replica() const {
        return story.signer.replicaFile(QuibStateDirectory::kHostDeviceId, story.hostKeySha256(), story.ledger);
    }
};

TEST_F(QuibReplicaSeeding, theReplicasLedgerIsHeldBeforeTheFirstStateRequest) {
    story.begin(story.phone, "quib");
    writeReplica(replica());
    story.live();  // the runtime has one block more than its replica
    open();
    // The first request already reports height 0, which can only come from the replica. The block
    // added by live() then arrives in the reply and raises the height to 1.
    const auto first = server.requests().front().target;
    EXPECT_NE(first.find("residenceHeight=0"), std::string::npos) << first;
    EXPECT_EQ(model->residenceValue()->height, 1);
    EXPECT_EQ(model->status(), kAway);
}

TEST_F(QuibReplicaSeeding, aRefusedReplicaShowsItsOwnTextAndSendsNothing) {
    story.begin(story.phone, "quib");
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        const char* status;
    };
    // The entries differ from a good replica in one respect: the mode, the host key hash, the
    // protocol or the length. A refusal can thus be put down to that one check.
    const Case cases[] = {
        {"readable by others", replica(), 0644, kReplicaRefused},
        {"another host",
         story.signer.replicaFile(QuibStateDirectory::kHostDeviceId, std::string(64, 'b'), story.ledger), 0600,
         kReplicaRefused},
        {"a stale protocol",
         [&] {
             Json file = json::parse(replica());
             file["protocol"] = "vessik.quib-state.v0";
             return file.dump();
         }(),
         0600, kReplicaRefused},
        {"empty", "", 0600, kReplicaOversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeReplica(c.bytes, c.mode);
        // A new model for each case, so that neither a status nor a ledger from the case before
        // can satisfy the checks.
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        // Sets a live lease first; otherwise the check that the refusal takes the lease away would
        // pass without anything having happened.
        model->setLease(lease(5'000), stepped->monotonic() + 5s);
        const int before = runtime.count("state");
        poll();
        EXPECT_EQ(model->status(), c.status);
        EXPECT_EQ(runtime.count("state"), before) << "no request in that poll";
        EXPECT_FALSE(model->lease());
        EXPECT_FALSE(model->residence());
    }
}

TEST_F(QuibReplicaSeeding, aReplicaOfAnotherIdentityIsNotAdopted) {
    story.begin(story.phone, "quib");
    writeReplica(replica());
    // The model already knows a companion with another id when it reads the replica. The file
    // itself is intact, so the mismatch shows as an unconfirmed status and not as a refused
    // replica.
    model->setIdentityPayload("{\"quibId\":\"quib_other\"}");
    poll();
    EXPECT_EQ(model->status(), kUnconfirmed);
    EXPECT_FALSE(model->residence());
    EXPECT_EQ(runtime.count("state"), 0);
}

// Keeps every thread of the shared pool busy until released, so work handed to the pool waits
// and a coroutine awaiting it is certainly suspended meanwhile.
class SharedPoolHold {
public:
    SharedPoolHold() {
        QThreadPool* pool = QThreadPool::globalInstance();
        // As many tasks as the pool may have threads, so none is left over for other work. The
        // constructor returns once they are all counted in; a task that has to queue first
        // prolongs that wait.
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            pool->start([this] {
                std::unique_lock lock(m_mutex);
                ++m_holding;
                m_changed.notify_all();
                // The predicate covers spurious wake-ups and also a release() that came before the
                // thread started to wait.
                m_changed.wait(lock, [this] { return m_released; });
                --m_holding;
                // Notifies while the lock is still held. The destructor needs the same mutex to
                // see the count at 0, so it cannot destroy the condition variable between the
                // decrement and this call.
                m_changed.notify_all();
            });
        }
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_holding == threads; });
    }
    // Waits for every held thread to leave, so none touches this object once it is gone.
    ~SharedPoolHold() {
        // Releases here too, so a failed ASSERT that leaves the test early does not block the
        // pool. It must come before the lock below, because release() takes the same non-recursive
        // mutex.
        release();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_holding == 0; });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_holding = 0;
    bool m_released = false;
};

TEST_F(QuibReplicaSeeding, aWindowChangeOrARuntimeRestartWhileTheReplicaIsReadEndsThePollQuietly) {
    story.begin(story.phone, "quib");
    writeReplica(replica());
    for (const char* change : {"window", "restart"}) {
        SCOPED_TRACE(change);
        model = std::make_unique<ConnectorQuibModel>(dir.root(), stepped, random);
        Awaited<Nothing> done;
        // Must exist before refresh() is called, or the read could finish before the change is
        // made.
        SharedPoolHold hold;  // the replica read waits until the change is made
        auto polling = asValue(model->refresh());  // runs up to the replica read
        // collect() gets the addresses of `polling` and `done`, so both have to stay alive until
        // done.done is set.
        auto collecting = collect(&polling, &done);
        if (std::string(change) == "window") {
            model->activate(QUuid::createUuid());
        } else {
            // A new boot id in the access file is what a restarted runtime looks like to the
            // model; the host key stays the same, so the key is not what ends the poll.
            Json access = QuibStateDirectory::access("boot-9");
            access["hostKeySha256"] = story.hostKeySha256();
            dir.writeAccess(access);
        }
        hold.release();
        ASSERT_TRUE(spinUntil([&] { return done.done; }));
        EXPECT_EQ(runtime.count("state"), 0);
        // Still the text for checking the identity: the abandoned poll reports no failure and
        // adopts no ledger.
        EXPECT_EQ(model->status(), "正在核对 QUIB 身份…");
        EXPECT_FALSE(model->residence());
    }
}

}  // namespace
}  // namespace vessik::test
