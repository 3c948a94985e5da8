#include <gtest/gtest.h>

#include <map>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"

namespace vessik {
namespace {

class LedgerWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_fixture = new json::Json(test::ledgerFixture("ledgers.json")); }
    static void TearDownTestSuite() { delete s_fixture; }

    static const json::Json& fixture() { return *s_fixture; }
    static QuibResidenceLedger base(const std::string& name) {
        return QuibResidenceLedger::fromJson(fixture().at("bases").at(name));
    }
    static std::string quib() { return fixture().at("quibId").get<std::string>(); }
    static std::string root() { return fixture().at("rootKey").get<std::string>(); }
    static QuibResidenceEndpoint endpoint(const char* name) {
        return QuibResidenceEndpoint::fromJson(fixture().at(name));
    }
    static P256SigningKey key(const char* name) { return test::fixtureKey(fixture(), name); }
    static QuibDate at(int64_t ms) { return quibDateFromSeconds(static_cast<double>(ms) / 1000.0); }

    // A handoff's ready from the target and offer from the holder, both for the current head.
    static std::pair<QuibLedgerBlob, QuibLedgerBlob> handoffRecords(
        const QuibResidenceLedger::Verified& state, const P256SigningKey& holderKey, const P256SigningKey& targetKey,
        const QuibResidenceEndpoint& target, std::optional<std::string> stepsProtocol = "vessik.quib-steps.v1") {
        const auto offer = QuibResidenceOffer::make(quib(), state.hash, target, holderKey);
        const auto ready = QuibResidenceReady::make(quib(), state.hash, target, true, targetKey, offer.hash(),
                                                    state.epoch, std::move(stepsProtocol));
        return {ready, offer};
    }

    static QuibLedgerBlob consentFor(const QuibResidenceLedger::Verified& state) {
        QuibLegacyRestore::Consent consent;
        consent.quibId = quib();
        consent.headHash = state.hash;
        consent.source = QuibResidenceEndpoint::fromKey(key("source"), "vessik", "Old phone");
        consent.sourceArchiveHash = fixture().at("archiveHash").get<std::string>();
        consent.lifeHash = QuibLedgerBlob::hash(restoredLife());
        consent.memoriesHash = QuibLedgerBlob::hash(restoredMemories());
        consent.stage = "quib";
        consent.bornAtMs = 1600000000000.5;
        return QuibLedgerBlob::sign(consent, key("source"));
    }
    static std::string restoredLife() { return test::fromBase64(fixture().at("restoredLifeB64").get<std::string>()); }
    static std::string restoredMemories() {
        return test::fromBase64(fixture().at("restoredMemoriesB64").get<std::string>());
    }

private:
    static inline json::Json* s_fixture = nullptr;
};

TEST_F(LedgerWriter, holderAppendsALifeBlockThatKeepsTheDocuments) {
    const auto ledger = base("journey4");
    const auto state = ledger.verify(quib(), root());
    const auto holder = key("holder");
    // A date before the head's time still writes at the head's time.
    const auto extended = ledger.appending({.quibID = quib(),
                                            .rootKey = root(),
                                            .key = holder,
                                            .eventID = "touch",
                                            .at = at(state.atMs - 3600000),
                                            .verified = &state});
    ASSERT_EQ(extended.entries.size(), 5u);
    EXPECT_EQ(extended.lifeB64, ledger.lifeB64);
    EXPECT_EQ(extended.memoriesB64, ledger.memoriesB64);
    EXPECT_TRUE(extended.isResolved());
    const auto block = extended.entries.back().read<QuibResidenceBlock>(endpoint("holder").publicKeySPKI);
    EXPECT_EQ(block.kind, "life");
    EXPECT_EQ(block.atMs, state.atMs);
    EXPECT_EQ(block.height, 5);
    EXPECT_EQ(block.prev, state.hash);
    EXPECT_EQ(block.eventId, "touch");
    EXPECT_EQ(block.lifeHash, state.block.lifeHash);
    EXPECT_EQ(block.memoriesHash, state.block.memoriesHash);
    EXPECT_FALSE(block.holder || block.ready || block.offer || block.legacyRestore || block.stepUpdate);
    // What the writer produced is what the reader accepts, incrementally and in full.
    EXPECT_EQ(test::verdictOf([&] { extended.verify(quib(), root(), &ledger, &state); }), "ok");
    EXPECT_EQ(test::verdictOf([&] { extended.verify(quib(), root()); }), "ok");
    // Without a state the writer verifies the ledger itself first.
    EXPECT_EQ(test::verdictOf([&] { ledger.appending({.quibID = quib(), .rootKey = root(), .key = holder}); }), "ok");
}

TEST_F(LedgerWriter, onlyTheHolderWrites) {
    const auto ledger = base("journey7");
    const auto state = ledger.verify(quib(), root());
    for (const char* name : {"holder", "root", "other"})
        EXPECT_EQ(test::verdictOf([&] {
                      ledger.appending({.quibID = quib(), .rootKey = root(), .key = key(name), .verified = &state});
                  }),
                  "notWriter")
            << name;
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(), .rootKey = root(), .key = key("target"), .verified = &state});
              }),
              "ok");
    // A state of another ledger is refused before anything is signed.
    const auto otherState = base("journey6").verify(quib(), root());
    EXPECT_EQ(
        test::verdictOf([&] {
            ledger.appending({.quibID = quib(), .rootKey = root(), .key = key("target"), .verified = &otherState});
        }),
        "invalid");
}

TEST_F(LedgerWriter, stepUpdateIsRecordedAndRederived) {
    const auto ledger = base("journey4");
    const auto state = ledger.verify(quib(), root());
    const auto update = QuibStepUpdate::fromJson(fixture().at("spareStepUpdate"));
    const auto when = at(update.envelope.observation(quib(), state.atMs + 3600000).sampledAtMs + 60000);
    const auto extended = ledger.appending({.quibID = quib(),
                                            .rootKey = root(),
                                            .key = key("holder"),
                                            .stepUpdate = update,
                                            .at = when,
                                            .verified = &state});
    const auto after = extended.verify(quib(), root(), &ledger, &state);
    ASSERT_TRUE(after.stepAccounting);
    EXPECT_EQ(after.block.stepUpdate, update);
    EXPECT_EQ(after.stepAccounting->days.rbegin()->second.maximum, 900);

    // The writer computes updates with advance; one that does not re-derive is refused at the end.
    auto inflated = update;
    inflated.credited += 1;
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(),
                                    .rootKey = root(),
                                    .key = key("holder"),
                                    .stepUpdate = inflated,
                                    .at = when,
                                    .verified = &state});
              }),
              "invalid");
    const auto [ready, offer] = handoffRecords(state, key("holder"), key("target"), endpoint("target"));
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(),
                                    .rootKey = root(),
                                    .key = key("holder"),
                                    .ready = ready,
                                    .offer = offer,
                                    .stepUpdate = update,
                                    .at = when,
                                    .verified = &state});
              }),
              "invalid");
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(),
                                    .rootKey = root(),
                                    .key = key("holder"),
                                    .legacyRestore = consentFor(state),
                                    .stepUpdate = update,
                                    .at = when,
                                    .verified = &state});
              }),
              "invalid");
}

TEST_F(LedgerWriter, handoffMovesTheCompanionAndTheNextBlockIsTheTargets) {
    const auto ledger = base("journey5");
    const auto state = ledger.verify(quib(), root());
    const auto [ready, offer] = handoffRecords(state, key("holder"), key("target"), endpoint("target"));
    // The life and memories arguments are not used for a handoff.
    const auto handedOff = ledger.appending({.quibID = quib(),
                                             .rootKey = root(),
                                             .key = key("holder"),
                                             .life = "{}",
                                             .ready = ready,
                                             .offer = offer,
                                             .verified = &state});
    const auto after = handedOff.verify(quib(), root(), &ledger, &state);
    EXPECT_EQ(after.holder, endpoint("target"));
    EXPECT_EQ(after.epoch, state.epoch + 1);
    EXPECT_EQ(after.block.kind, "handoff");
    EXPECT_EQ(after.block.epoch, state.epoch);
    EXPECT_EQ(after.life, state.life);
    EXPECT_EQ(test::verdictOf([&] {
                  handedOff.appending({.quibID = quib(), .rootKey = root(), .key = key("holder"), .verified = &after});
              }),
              "notWriter");

    // Once steps are credited, a ready without the steps protocol is not answered.
    const auto [bareReady, bareOffer] =
        handoffRecords(state, key("holder"), key("target"), endpoint("target"), std::nullopt);
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(),
                                    .rootKey = root(),
                                    .key = key("holder"),
                                    .ready = bareReady,
                                    .offer = bareOffer,
                                    .verified = &state});
              }),
              "eggResidenceLocked");
    // A ready without the holder's offer for it is refused by the final verification.
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending(
                      {.quibID = quib(), .rootKey = root(), .key = key("holder"), .ready = ready, .verified = &state});
              }),
              "invalid");
}

TEST_F(LedgerWriter, eggAwayMayOnlyGoHome) {
    const auto ledger = base("egg1");
    const auto state = ledger.verify(quib(), root());
    ASSERT_TRUE(state.requiresBirthReturn());
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(), .rootKey = root(), .key = key("target"), .verified = &state});
              }),
              "eggResidenceLocked");
    const auto other = QuibResidenceEndpoint::fromJson(fixture().at("other"));
    const auto [strayReady, strayOffer] = handoffRecords(state, key("target"), key("other"), other);
    EXPECT_EQ(test::verdictOf([&] {
                  ledger.appending({.quibID = quib(),
                                    .rootKey = root(),
                                    .key = key("target"),
                                    .ready = strayReady,
                                    .offer = strayOffer,
                                    .verified = &state});
              }),
              "eggResidenceLocked");
    const auto [ready, offer] = handoffRecords(state, key("target"), key("holder"), endpoint("holder"));
    const auto home = ledger.appending({.quibID = quib(),
                                        .rootKey = root(),
                                        .key = key("target"),
                                        .ready = ready,
                                        .offer = offer,
                                        .verified = &state});
    const auto after = home.verify(quib(), root(), &ledger, &state);
    EXPECT_EQ(after.holder, endpoint("holder"));
    EXPECT_FALSE(after.requiresBirthReturn());
}

TEST_F(LedgerWriter, legacyRestoreNeedsItsEventIdAndAnEligibleEgg) {
    const auto ledger = base("journey0");
    const auto state = ledger.verify(quib(), root());
    const auto consent = consentFor(state);
    const std::string eventId = "legacy:" + fixture().at("archiveHash").get<std::string>();
    const auto restore = [&](std::optional<std::string> id, std::optional<std::string> life) {
        return ledger.appending({.quibID = quib(),
                                 .rootKey = root(),
                                 .key = key("holder"),
                                 .eventID = std::move(id),
                                 .life = std::move(life),
                                 .memories = restoredMemories(),
                                 .legacyRestore = consent,
                                 .verified = &state});
    };
    EXPECT_EQ(test::verdictOf([&] { restore(fixture().at("archiveHash").get<std::string>(), restoredLife()); }),
              "invalid");
    EXPECT_EQ(test::verdictOf([&] { restore(eventId, "{\"stage\":\"quib\"}"); }), "invalid");
    const auto restored = restore(eventId, restoredLife());
    const auto after = restored.verify(quib(), root(), &ledger, &state);
    EXPECT_EQ(after.stage, "quib");
    EXPECT_EQ(after.legacyRestoreHash, consent.hash());
    // A restore with a ready is two kinds of block at once (on a hatched companion, where the
    // ready itself would be answered).
    const auto hatched = base("journey1");
    const auto hatchedState = hatched.verify(quib(), root());
    const auto [ready, offer] = handoffRecords(hatchedState, key("holder"), key("target"), endpoint("target"));
    EXPECT_EQ(test::verdictOf([&] {
                  hatched.appending({.quibID = quib(),
                                     .rootKey = root(),
                                     .key = key("holder"),
                                     .eventID = eventId,
                                     .ready = ready,
                                     .offer = offer,
                                     .legacyRestore = consentFor(hatchedState),
                                     .verified = &hatchedState});
              }),
              "invalid");
}

TEST_F(LedgerWriter, legacyRestoreValidationAgainstTheCurrentState) {
    const auto egg = base("journey0").verify(quib(), root());
    const QuibLegacyRestore restore{consentFor(egg), fixture().at("restoredLifeB64").get<std::string>(),
                                    fixture().at("restoredMemoriesB64").get<std::string>()};
    const auto validated = restore.validate(quib(), egg);
    EXPECT_EQ(validated.life, restoredLife());
    EXPECT_EQ(validated.memories, restoredMemories());
    EXPECT_EQ(validated.consent.stage, "quib");

    auto mismatched = restore;
    mismatched.memoriesB64 = encoding::base64Encode("[]");
    EXPECT_EQ(test::verdictOf([&] { mismatched.validate(quib(), egg); }), "invalid");
    // A perfect consent for the head of a ledger that is no longer an untouched egg.
    const auto used = base("usedEgg").verify(quib(), root());
    const QuibLegacyRestore late{consentFor(used), restore.lifeB64, restore.memoriesB64};
    EXPECT_EQ(test::verdictOf([&] { late.validate(quib(), used); }), "invalid");
    EXPECT_EQ(test::verdictOf([&] { restore.validate(quib(), used); }), "invalid");
}

TEST_F(LedgerWriter, deltaIsTheInverseOfResolved) {
    const auto full = base("journey7");
    const auto state = full.verify(quib(), root());
    const auto older = base("journey4");
    const auto olderState = older.verify(quib(), root());

    const auto compact = full.delta(4, olderState.hash, true);
    EXPECT_EQ(compact.baseHeight, 4);
    EXPECT_EQ(compact.entries.size(), 3u);
    ASSERT_TRUE(compact.memoriesDelta);
    EXPECT_EQ(compact.memoriesB64, "");
    EXPECT_EQ(compact.resolved(&older, &olderState), full);
    EXPECT_EQ(compact.resolved(&older, nullptr), full);

    const auto withoutDelta = full.delta(4, olderState.hash, false);
    EXPECT_FALSE(withoutDelta.memoriesDelta);
    EXPECT_EQ(withoutDelta.memoriesB64, full.memoriesB64);
    EXPECT_EQ(withoutDelta.resolved(&older, &olderState), full);

    // At the ledger's own head: no entries and the identity delta, which resolution short-cuts.
    const auto same = full.delta(7, state.hash, true);
    EXPECT_TRUE(same.entries.empty());
    ASSERT_TRUE(same.memoriesDelta);
    EXPECT_EQ(same.memoriesDelta->prefixBytes, static_cast<int64_t>(state.memories.size()));
    EXPECT_EQ(same.memoriesDelta->suffixBytes, 0);
    EXPECT_EQ(same.memoriesDelta->insertB64, "");
    EXPECT_EQ(same.resolved(&full, &state), full);

    // Nothing to cut for that peer: the ledger goes whole.
    EXPECT_EQ(full.delta(8, state.hash, true), full);
    EXPECT_EQ(full.delta(-1, older.genesis.hash(), true), full);
    EXPECT_EQ(full.delta(4, state.hash, true), full);
    EXPECT_EQ(compact.delta(0, older.genesis.hash(), true), compact);

    // Memories edited rather than appended go whole, with no delta.
    auto edited = full;
    std::string memories = test::fromBase64(full.memoriesB64);
    memories.replace(memories.find("remembered"), 10, "forgotten!");
    edited.memoriesB64 = encoding::base64Encode(memories);
    const auto editedCompact = edited.delta(4, olderState.hash, true);
    EXPECT_EQ(editedCompact.baseHeight, 4);
    EXPECT_FALSE(editedCompact.memoriesDelta);
    EXPECT_EQ(editedCompact.memoriesB64, edited.memoriesB64);
}

TEST_F(LedgerWriter, historicalPrefixMustBeATrueShorterCopy) {
    const auto current = base("journey7");
    const auto state = current.verify(quib(), root());
    const auto check = [&](const QuibResidenceLedger& older) {
        return test::verdictOf([&] { older.validateHistoricalPrefix(current, state, quib(), root()); });
    };
    EXPECT_EQ(check(base("journey6")), "ok");
    EXPECT_EQ(check(base("journey0")), "ok");
    EXPECT_EQ(check(current), "invalid");
    EXPECT_EQ(check(base("journey4ResignedHead")), "fork");
    auto compact = base("journey4");
    compact.baseHeight = 0;
    EXPECT_EQ(check(compact), "invalid");
    auto otherGenesis = base("usedEgg");
    EXPECT_EQ(check(otherGenesis), "fork");
    auto wrongDocuments = base("journey4");
    wrongDocuments.lifeB64 = current.lifeB64 + "AAAA";
    EXPECT_EQ(check(wrongDocuments), "invalid");
    const auto foreign = base("journey6").verify(quib(), root());
    EXPECT_EQ(test::verdictOf([&] { base("journey4").validateHistoricalPrefix(current, foreign, quib(), root()); }),
              "invalid");
}

}  // namespace
}  // namespace vessik
