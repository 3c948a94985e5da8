#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include "LedgerFixtures.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace vessik {
namespace {

class GeneratedLedgers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_fixture = new json::Json(test::ledgerFixture("ledgers.json"));
        s_bases = new std::map<std::string, QuibResidenceLedger>();
        for (auto it = s_fixture->at("bases").begin(); it != s_fixture->at("bases").end(); ++it)
            (*s_bases)[it.key()] = QuibResidenceLedger::fromJson(it.value());
    }
    static void TearDownTestSuite() {
        delete s_fixture;
        delete s_bases;
    }

    static const json::Json& fixture() { return *s_fixture; }
    static const QuibResidenceLedger& base(const std::string& name) { return s_bases->at(name); }
    static std::string quib() { return fixture().at("quibId").get<std::string>(); }
    static std::string root() { return fixture().at("rootKey").get<std::string>(); }
    static QuibResidenceLedger::Verified verified(const std::string& name) { return base(name).verify(quib(), root()); }
    static QuibResidenceEndpoint endpoint(const char* name) {
        return QuibResidenceEndpoint::fromJson(fixture().at(name));
    }

private:
    static inline json::Json* s_fixture = nullptr;
    static inline std::map<std::string, QuibResidenceLedger>* s_bases = nullptr;
};

// Every generated mutation reaches its own verdict: intact ledgers pass, and each verdict is
// reached only by the cases written for it.
TEST_F(GeneratedLedgers, everyMutationReachesItsVerdict) {
    std::map<std::string, int> verdicts;
    for (const auto& c : fixture().at("cases")) {
        const auto ledger = QuibResidenceLedger::fromJson(c.at("ledger"));
        const QuibResidenceLedger* previous = nullptr;
        std::optional<QuibResidenceLedger::Verified> state;
        if (!c.at("previous").is_null()) {
            previous = &base(c.at("previous").get<std::string>());
            if (c.at("withState").get<bool>()) state = previous->verify(quib(), root());
        }
        const std::string verdict = test::verdictOf([&] {
            const auto checked =
                c.at("resolve").get<bool>() ? ledger.resolved(previous, state ? &*state : nullptr) : ledger;
            checked.verify(quib(), root(), previous, state ? &*state : nullptr);
        });
        EXPECT_EQ(verdict, c.at("expect").get<std::string>()) << c.at("name");
        ++verdicts[verdict];
    }
    for (const char* verdict : {"ok", "invalid", "fork", "eggResidenceLocked"})
        EXPECT_GT(verdicts[verdict], 0) << verdict;
}

TEST_F(GeneratedLedgers, genesisAloneIsHeldByItsBirthHolder) {
    const auto state = verified("journey0");
    EXPECT_EQ(state.height, 0);
    EXPECT_EQ(state.epoch, 1);
    EXPECT_EQ(state.holder, endpoint("holder"));
    EXPECT_EQ(state.birthHolder, endpoint("holder"));
    EXPECT_EQ(state.hash, base("journey0").genesis.hash());
    EXPECT_EQ(state.stage, "egg");
    EXPECT_FALSE(state.stepAccounting || state.legacyRestoreHash);
    EXPECT_TRUE(state.legacyEligible());
    EXPECT_FALSE(state.requiresBirthReturn());
}

TEST_F(GeneratedLedgers, journeyEndsAtTheDesktopWithItsCredits) {
    const auto& ledger = base("journey7");
    const auto state = verified("journey7");
    EXPECT_EQ(state.height, 7);
    EXPECT_EQ(state.epoch, 2);
    EXPECT_EQ(state.holder, endpoint("target"));
    EXPECT_EQ(state.birthHolder, endpoint("holder"));
    EXPECT_EQ(state.hash, ledger.entries.back().hash());
    EXPECT_EQ(state.atMs, state.block.atMs);
    EXPECT_EQ(state.stage, "quib");
    EXPECT_EQ(state.legacyRestoreHash,
              ledger.entries[0].read<QuibResidenceBlock>(endpoint("holder").publicKeySPKI).legacyRestore->hash());
    ASSERT_TRUE(state.stepAccounting);
    EXPECT_EQ(state.stepAccounting->timeZone, "America/New_York");
    // Three New York days: Saturday, the 23-hour Sunday, and Monday.
    std::vector<std::pair<int64_t, int64_t>> days;
    for (const auto& [key, day] : state.stepAccounting->days)
        days.emplace_back(day.dayEndMs - std::stoll(key), day.maximum);
    EXPECT_EQ(days, (std::vector<std::pair<int64_t, int64_t>>{{86400000, 6500}, {82800000, 300}, {86400000, 0}}));
    EXPECT_TRUE(state.authenticates(ledger, quib(), root()));
    EXPECT_EQ(*state.ledger, ledger);
}

// The user sees one verdict; the error also names the rule that failed, for logs and tests.
TEST_F(GeneratedLedgers, refusalsNameTheRuleThatFailed) {
    const auto ruleOf = [&](const QuibResidenceLedger& ledger) -> std::string {
        try {
            ledger.verify(quib(), root());
        } catch (const QuibLedgerError& error) {
            EXPECT_EQ(error.code(), QuibLedgerError::Code::invalid);
            return error.rule();
        }
        return "accepted";
    };
    auto swapped = base("journey7");
    std::swap(swapped.entries[2], swapped.entries[3]);
    auto forged = base("journey7");
    forged.entries[1].signatureB64 = forged.entries[2].signatureB64;
    auto otherLife = base("journey7");
    otherLife.lifeB64 = base("journey0").lifeB64;
    EXPECT_EQ(ruleOf(base("journey7")), "accepted");
    EXPECT_EQ(ruleOf(swapped), "block.prev");
    EXPECT_EQ(ruleOf(forged), "blob.signature");
    EXPECT_EQ(ruleOf(otherLife), "documents.hash");
}

// A refusal is logged under vessik.ledger with its verdict and rule, and without record contents.
TEST_F(GeneratedLedgers, refusalIsLoggedWithItsRuleOnly) {
    static std::vector<std::string>* s_messages = nullptr;
    std::vector<std::string> messages;
    s_messages = &messages;
    const auto previousHandler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
            if (s_messages && context.category && std::string(context.category) == "vessik.ledger")
                s_messages->push_back(text.toStdString());
        });
    auto forged = base("journey7");
    forged.entries[1].signatureB64 = forged.entries[2].signatureB64;
    EXPECT_EQ(test::verdictOf([&] { forged.verify(quib(), root()); }), "invalid");
    qInstallMessageHandler(previousHandler);
    s_messages = nullptr;

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("QuibLedgerError.invalid"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("blob.signature"), std::string::npos) << messages[0];
    for (const std::string& secret : {forged.entries[1].signatureB64.substr(0, 16),
                                      forged.entries[1].payloadB64.substr(0, 16), root().substr(27, 16), quib()})
        EXPECT_EQ(messages[0].find(secret), std::string::npos) << secret;
}

// Keys parsed by one run travel in its state: the next run uses the same parsed keys.
TEST_F(GeneratedLedgers, verifiedStateCarriesItsParsedKeysForward) {
    const auto previous = verified("journey4");
    ASSERT_TRUE(previous.keys);
    const auto incremental = base("journey7").verify(quib(), root(), &base("journey4"), &previous);
    ASSERT_TRUE(incremental.keys);
    EXPECT_GE(incremental.keys->size(), previous.keys->size());
    const std::string rootDer = test::fromBase64(root());
    P256KeyCache before = *previous.keys;
    P256KeyCache after = *incremental.keys;
    const std::size_t known = after.size();
    EXPECT_EQ(after.key(rootDer).get(), before.key(rootDer).get());
    EXPECT_EQ(after.size(), known);
}

TEST_F(GeneratedLedgers, incrementalAndFullVerificationAgree) {
    const auto& ledger = base("journey7");
    const auto full = ledger.verify(quib(), root());
    const auto previous = verified("journey4");
    const auto incremental = ledger.verify(quib(), root(), &base("journey4"), &previous);
    EXPECT_EQ(incremental.hash, full.hash);
    EXPECT_EQ(incremental.stepAccounting, full.stepAccounting);
    EXPECT_EQ(incremental.legacyRestoreHash, full.legacyRestoreHash);
    EXPECT_EQ(incremental.holder, full.holder);
    EXPECT_EQ(incremental.memories, full.memories);
}

// Accepted entries are compared as text and never checked again: a state that vouches for a
// prefix with a broken signature carries the check over it, and only a full check notices.
TEST_F(GeneratedLedgers, acceptedEntriesAreNotVerifiedAgain) {
    auto accepted = base("journey4");
    accepted.entries[1].signatureB64 = accepted.entries[2].signatureB64;
    auto vouched = verified("journey4");
    vouched.ledger = std::make_shared<const QuibResidenceLedger>(accepted);
    ASSERT_TRUE(vouched.authenticates(accepted, quib(), root()));

    auto received = base("journey7");
    received.entries[1] = accepted.entries[1];
    EXPECT_EQ(test::verdictOf([&] { received.verify(quib(), root(), &accepted, &vouched); }), "ok");
    EXPECT_EQ(test::verdictOf([&] { received.verify(quib(), root()); }), "invalid");
    // Without the vouching state the accepted ledger is checked in full once.
    EXPECT_EQ(test::verdictOf([&] { received.verify(quib(), root(), &accepted, nullptr); }), "invalid");
}

TEST_F(GeneratedLedgers, acceptedLedgerAgainReturnsTheSameState) {
    const auto state = verified("journey7");
    const auto again = base("journey7").verify(quib(), root(), &base("journey7"), &state);
    EXPECT_EQ(again.hash, state.hash);
    // The same ledger, not a copy of it.
    EXPECT_EQ(again.ledger.get(), state.ledger.get());
    // A state of another ledger is refused outright, with no fallback to a full check.
    const auto other = verified("journey6");
    EXPECT_EQ(test::verdictOf([&] { base("journey7").verify(quib(), root(), &base("journey4"), &other); }), "invalid");
    EXPECT_EQ(test::verdictOf([&] { base("journey7").verify("quib_other", root()); }), "invalid");
}

// The same re-signed block: a forgery in the reader, a different history in the writer's check.
TEST_F(GeneratedLedgers, resignedBlockIsInvalidForTheReaderAndAForkForTheWriter) {
    const auto state = verified("journey7");
    auto received = base("journey7");
    received.entries[3] = base("journey4ResignedHead").entries[3];
    ASSERT_EQ(received.entries[3].hash(), base("journey7").entries[3].hash());
    EXPECT_EQ(test::verdictOf([&] { received.verify(quib(), root(), &base("journey7"), &state); }), "invalid");
    EXPECT_EQ(test::verdictOf([&] { received.requireOriginalPrefix(base("journey7")); }), "invalid");
    EXPECT_EQ(test::verdictOf([&] {
                  base("journey4ResignedHead").validateHistoricalPrefix(base("journey7"), state, quib(), root());
              }),
              "fork");
}

TEST_F(GeneratedLedgers, authenticatesOnlyItsOwnResolvedLedger) {
    const auto state = verified("journey4");
    const auto& ledger = base("journey4");
    EXPECT_TRUE(state.authenticates(ledger, quib(), root()));
    EXPECT_FALSE(state.authenticates(ledger, "quib_other", root()));
    EXPECT_FALSE(
        state.authenticates(ledger, quib(), fixture().at("keys").at("holder").at("publicKeySPKI").get<std::string>()));
    auto resigned = ledger;
    resigned.entries[2].signatureB64 = ledger.entries[1].signatureB64;
    EXPECT_FALSE(state.authenticates(resigned, quib(), root()));
    // A compact field makes it another ledger, even on a state built from it.
    auto compact = ledger;
    compact.baseHeight = 4;
    auto compactState = state;
    compactState.ledger = std::make_shared<const QuibResidenceLedger>(compact);
    EXPECT_FALSE(compactState.authenticates(compact, quib(), root()));
    auto wrongHeight = state;
    wrongHeight.height = 3;
    EXPECT_FALSE(wrongHeight.authenticates(ledger, quib(), root()));
}

TEST_F(GeneratedLedgers, snapshotRulesForMemoryRecords) {
    // A life block over journey0's genesis can carry any memories; only the snapshot judges them.
    const auto holderKey = test::fixtureKey(fixture(), "holder");
    const std::string id = "memory_00112233445566778899aabbccddeeff";
    const std::string longText(65536, 'x');
    const struct {
        std::string memories;
        const char* expect;
    } cases[] = {
        {"[{\"id\":\"" + id + "\",\"atMs\":0,\"markdown\":\"" + longText + "\"}]", "ok"},
        {"[{\"id\":\"" + id + "\",\"atMs\":0,\"markdown\":\"" + longText + "y\"}]", "invalid"},
        {"[{\"id\":\"" + id + "\",\"atMs\":-1,\"markdown\":\"\"}]", "invalid"},
        {"[{\"id\":\"memory_0011\",\"atMs\":1,\"markdown\":\"\"}]", "invalid"},
        {"[{\"id\":\"" + id + "\",\"atMs\":1,\"markdown\":\"\"},{\"id\":\"" + id + "\",\"atMs\":2,\"markdown\":\"\"}]",
         "invalid"},
        {"[{\"id\":\"" + id + "\",\"atMs\":1}]", "decode"},
    };
    for (const auto& c : cases) {
        // Written through the writer, which verifies its result; the writer has no memory rules of its own.
        const std::string verdict = test::verdictOf([&] {
            base("journey0")
                .appending({.quibID = quib(),
                            .rootKey = root(),
                            .key = holderKey,
                            .memories = c.memories,
                            .at = quibDateFromSeconds(1710000000)});
        });
        EXPECT_EQ(verdict, c.expect) << c.memories.substr(0, 80);
    }
}

// The questions a verified state answers, from its stage, holder and birth holder alone.
TEST(VerifiedResidenceState, transfersFollowStageAndHome) {
    const QuibResidenceEndpoint phone{"qer_phone", "vessik", "", ""};
    const QuibResidenceEndpoint assistant{"qer_assistant", "dorvo", "", ""};
    const QuibResidenceEndpoint desktop{"qer_desk", "connector", "", ""};
    const QuibResidenceEndpoint assistantAsPhone{"qer_assistant", "vessik", "", ""};
    const auto state = [](const char* stage, QuibResidenceEndpoint holder, QuibResidenceEndpoint birth) {
        QuibResidenceLedger::Verified v{};
        v.stage = stage;
        v.holder = std::move(holder);
        v.birthHolder = std::move(birth);
        return v;
    };
    const struct {
        const char* name;
        QuibResidenceLedger::Verified state;
        bool requiresBirthReturn;
        std::vector<QuibResidenceEndpoint> allowed;
    } cases[] = {
        {"egg at its phone home", state("egg", phone, phone), false, {}},
        {"egg away from its assistant home", state("egg", desktop, assistant), true, {assistant}},
        {"egg born at a desktop", state("egg", desktop, desktop), true, {}},
        {"regressed egg away", state("regressedEgg", desktop, phone), false, {}},
        {"quib anywhere", state("quib", desktop, phone), false, {phone, assistant, desktop, assistantAsPhone}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.requiresBirthReturn(), c.requiresBirthReturn) << c.name;
        for (const auto& to : {phone, assistant, desktop, assistantAsPhone}) {
            const bool allowed = std::find(c.allowed.begin(), c.allowed.end(), to) != c.allowed.end();
            EXPECT_EQ(c.state.allowsTransfer(to), allowed) << c.name << " to " << to.id << "/" << to.kind;
            QuibResidenceReady ready;
            ready.target = to;
            ready.stepsProtocol = "vessik.quib-steps.v1";
            EXPECT_EQ(c.state.allowsReady(ready), allowed) << c.name;
        }
    }
    // Asking for residence compares the id only.
    EXPECT_TRUE(state("egg", desktop, assistant).canRequestResidence(assistantAsPhone));
    EXPECT_FALSE(state("egg", phone, phone).canRequestResidence(phone));
    EXPECT_TRUE(state("quib", phone, phone).canRequestResidence(desktop));
}

TEST(VerifiedResidenceState, stepCreditRequiresTheStepsProtocol) {
    QuibResidenceLedger::Verified state{};
    state.stage = "quib";
    QuibResidenceReady ready;
    EXPECT_TRUE(state.allowsReady(ready));
    state.stepAccounting = QuibStepAccounting{};
    EXPECT_FALSE(state.allowsReady(ready));
    ready.stepsProtocol = "vessik.quib-steps.v2";
    EXPECT_FALSE(state.allowsReady(ready));
    ready.stepsProtocol = "vessik.quib-steps.v1";
    EXPECT_TRUE(state.allowsReady(ready));
}

TEST(VerifiedResidenceState, legacyEligibleOnlyForAnUntouchedEgg) {
    const std::string untouched =
        R"({"stage":"egg","hatchedAt":null,"honey":0,"medicine":0.0,"totalSteps":0,"rewardedStepMilestones":0,)"
        R"("documentCompletionCount":0,"taskCompletionCount":0,"honeyFedCount":0,"playCount":0,)"
        R"("rewardedDocumentIDs":[],"rewardedTaskIDs":[]})";
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string life = untouched;
        life.replace(life.find(from), from.size(), to);
        return life;
    };
    const struct {
        const char* name;
        std::string life;
        std::string memories;
        bool eligible;
    } cases[] = {
        {"untouched", untouched, "[]", true},
        {"no hatchedAt key", with("\"hatchedAt\":null,", ""), "[]", true},
        {"hatched", with("\"hatchedAt\":null", "\"hatchedAt\":1"), "[]", false},
        {"played once", with("\"playCount\":0", "\"playCount\":1"), "[]", false},
        {"counter as text", with("\"playCount\":0", "\"playCount\":\"0\""), "[]", false},
        {"counter as false", with("\"playCount\":0", "\"playCount\":false"), "[]", false},
        {"counter missing", with("\"honey\":0,", ""), "[]", false},
        {"task list missing", with(",\"rewardedTaskIDs\":[]", ""), "[]", false},
        {"task list not empty", with("\"rewardedTaskIDs\":[]", "\"rewardedTaskIDs\":[\"t\"]"), "[]", false},
        {"has appearance", with("\"hatchedAt\":null", "\"appearance\":{}"), "[]", false},
        {"one memory", untouched, "[{}]", false},
        {"memories not json", untouched, "[", false},
        {"life not an object", "[]", "[]", false},
        // The strict reader's rules hold here as everywhere.
        {"byte order mark before life", "\xEF\xBB\xBF" + untouched, "[]", false},
        {"NUL byte after memories", untouched, std::string("[]\0[]", 5), false},
        {"life nested too deep",
         with("\"hatchedAt\":null", "\"extra\":" + std::string(600, '[') + std::string(600, ']')), "[]", false},
    };
    for (const auto& c : cases) {
        QuibResidenceLedger::Verified state{};
        state.stage = "egg";
        state.life = c.life;
        state.memories = c.memories;
        EXPECT_EQ(state.legacyEligible(), c.eligible) << c.name;
    }
    QuibResidenceLedger::Verified restored{};
    restored.stage = "egg";
    restored.life = untouched;
    restored.memories = "[]";
    restored.legacyRestoreHash = std::string(64, 'a');
    EXPECT_FALSE(restored.legacyEligible());
    restored.legacyRestoreHash.reset();
    restored.stage = "quib";
    EXPECT_FALSE(restored.legacyEligible());
}

}  // namespace
}  // namespace vessik
