#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedger.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"

namespace vessik {
namespace {

QuibResidenceLedger ledgerFrom(const json::Json& fixture, const char* form) {
    return QuibResidenceLedger::fromJson(fixture.at(form));
}

TEST(ResidenceLedgerFixture, fullLedgerDecodesAndItsBlocksReadWithTheirSigners) {
    const auto fixture = test::ledgerFixture("ledger.json");
    const auto ledger = ledgerFrom(fixture, "full");
    ASSERT_EQ(ledger.entries.size(), 2u);
    EXPECT_FALSE(ledger.baseHeight || ledger.baseHash || ledger.memoriesDelta);
    const auto holder = QuibResidenceEndpoint::fromJson(fixture.at("holder"));
    const auto& hashes = fixture.at("blockHashes");

    const auto genesis = ledger.genesis.read<QuibResidenceBlock>(fixture.at("rootKey").get<std::string>());
    EXPECT_EQ(genesis.kind, "genesis");
    EXPECT_EQ(genesis.height, 0);
    EXPECT_EQ(genesis.epoch, 1);
    EXPECT_EQ(genesis.atMs, 1700000000000);
    EXPECT_EQ(genesis.holder, holder);
    EXPECT_FALSE(genesis.prev || genesis.ready || genesis.offer || genesis.eventId || genesis.legacyRestore ||
                 genesis.stepUpdate);
    EXPECT_EQ(ledger.genesis.hash(), hashes.at(0).get<std::string>());

    const auto life = ledger.entries[0].read<QuibResidenceBlock>(holder.publicKeySPKI);
    EXPECT_EQ(life.prev, hashes.at(0).get<std::string>());
    EXPECT_EQ(life.eventId, "memory:1");
    EXPECT_EQ(ledger.entries[0].hash(), hashes.at(1).get<std::string>());
    EXPECT_EQ(
        test::verdictOf([&] { ledger.entries[0].read<QuibResidenceBlock>(fixture.at("rootKey").get<std::string>()); }),
        "invalid");

    const auto handoff = ledger.entries[1].read<QuibResidenceBlock>(holder.publicKeySPKI);
    EXPECT_EQ(handoff.kind, "handoff");
    ASSERT_TRUE(handoff.ready && handoff.offer);
    const auto ready = QuibResidenceReady::read(*handoff.ready, fixture.at("quibId").get<std::string>(), *handoff.prev);
    const auto offer =
        QuibResidenceOffer::read(*handoff.offer, fixture.at("quibId").get<std::string>(), *handoff.prev, holder);
    EXPECT_EQ(ready.offerHash, handoff.offer->hash());
    EXPECT_EQ(offer.target, ready.target);
    EXPECT_EQ(ready.target, QuibResidenceEndpoint::fromJson(fixture.at("target")));
}

TEST(ResidenceLedgerFixture, nullOptionalsDecodeAsTheFullLedger) {
    const auto fixture = test::ledgerFixture("ledger.json");
    EXPECT_EQ(ledgerFrom(fixture, "withNulls"), ledgerFrom(fixture, "full"));
}

TEST(ResidenceLedgerFixture, compactLedgerCarriesItsBaseAndMemoriesDelta) {
    const auto fixture = test::ledgerFixture("ledger.json");
    const auto compact = ledgerFrom(fixture, "compact");
    const auto full = ledgerFrom(fixture, "full");
    EXPECT_EQ(compact.baseHeight, 1);
    EXPECT_EQ(compact.baseHash, full.entries[0].hash());
    EXPECT_EQ(compact.memoriesB64, "");
    ASSERT_TRUE(compact.memoriesDelta);
    EXPECT_EQ(compact.memoriesDelta->resolve(test::fromBase64(fixture.at("memoriesBefore").get<std::string>())),
              test::fromBase64(full.memoriesB64));
    EXPECT_NE(compact, full);
}

TEST(ResidenceLedger, encodingRoundTripsAndLeavesAbsentKeysOut) {
    const auto fixture = test::ledgerFixture("ledger.json");
    for (const char* form : {"full", "compact"}) {
        const auto ledger = ledgerFrom(fixture, form);
        EXPECT_EQ(QuibResidenceLedger::fromJson(json::parse(json::dump(ledger.toJson()))), ledger) << form;
    }
    const auto full = json::parse(json::dump(ledgerFrom(fixture, "full").toJson()));
    for (const char* key : {"baseHeight", "baseHash", "memoriesDelta"}) EXPECT_FALSE(full.contains(key)) << key;
    // Table order for the container.
    const std::string text = json::dump(ledgerFrom(fixture, "compact").toJson());
    EXPECT_LT(text.find("\"genesis\""), text.find("\"entries\""));
    EXPECT_LT(text.find("\"memoriesB64\""), text.find("\"baseHeight\""));
    EXPECT_LT(text.find("\"baseHash\""), text.find("\"memoriesDelta\""));
}

TEST(ResidenceLedger, equalityComparesBlobTexts) {
    const auto fixture = test::ledgerFixture("ledger.json");
    const auto ledger = ledgerFrom(fixture, "full");
    auto resigned = ledger;
    resigned.entries[0].signatureB64 = ledger.entries[1].signatureB64;
    EXPECT_NE(resigned, ledger);
    EXPECT_EQ(resigned.entries[0].hash(), ledger.entries[0].hash());
}

TEST(ResidenceBlock, blockWithoutOptionalsRoundTripsWithoutTheirKeys) {
    QuibResidenceBlock block;
    block.kind = "life";
    block.quibId = "quib_1";
    block.height = 3;
    block.epoch = 2;
    block.atMs = 1700000000123;
    block.lifeHash = std::string(64, 'a');
    block.memoriesHash = std::string(64, 'b');
    const auto text = json::dump(block.toJson());
    for (const char* key : {"prev", "holder", "ready", "eventId", "offer", "legacyRestore", "stepUpdate"})
        EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
    EXPECT_EQ(QuibResidenceBlock::fromJson(json::parse(text)), block);

    block.prev = std::string(64, 'c');
    block.legacyRestore = QuibLedgerBlob{"cA==", "cw=="};
    block.stepUpdate =
        QuibStepUpdate{"vessik.quib-steps.v1", QuibStepEnvelope{{"cA==", "cw=="}, {"YQ==", "cw=="}}, 4000, 6500, 2500};
    EXPECT_EQ(QuibResidenceBlock::fromJson(json::parse(json::dump(block.toJson()))), block);
}

TEST(ResidenceBlock, decodingFollowsTheReaderRules) {
    const std::string required =
        "\"protocol\":\"vessik.quib-residence.v2\",\"kind\":\"life\",\"quibId\":\"q\",\"height\":1,\"epoch\":1,"
        "\"atMs\":5,\"lifeHash\":\"l\",\"memoriesHash\":\"m\"";
    const auto withNulls = QuibResidenceBlock::fromJson(json::parse(
        "{" + required + ",\"prev\":null,\"holder\":null,\"ready\":null,\"offer\":null,\"stepUpdate\":null}"));
    EXPECT_FALSE(withNulls.prev || withNulls.holder || withNulls.ready || withNulls.offer || withNulls.stepUpdate);
    for (const std::string extra :
         {",\"height\":1.5", ",\"prev\":7", ",\"stepUpdate\":[]", ",\"ready\":{\"payloadB64\":\"p\"}"}) {
        std::string text = "{" + required + extra + "}";
        if (extra.starts_with(",\"height\""))
            text = "{" + required.substr(0, required.find("\"height\"")) + "\"height\":1.5" +
                   required.substr(required.find(",\"epoch\"")) + "}";
        EXPECT_EQ(test::verdictOf([&] { QuibResidenceBlock::fromJson(json::parse(text)); }), "decode") << extra;
    }
    EXPECT_EQ(test::verdictOf([&] { QuibResidenceBlock::fromJson(json::parse("{\"kind\":\"life\"}")); }), "decode");
}

}  // namespace
}  // namespace vessik
