#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibLedgerMemory.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibResidenceLink.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"

namespace vessik {
namespace {

const std::string kHead(64, 'a');

TEST(ResidenceEndpointFixtures, validationVerdicts) {
    const auto fixture = test::ledgerFixture("endpoints.json");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto endpoint = QuibResidenceEndpoint::fromJson(c.at("endpoint"));
        EXPECT_EQ(test::verdictOf([&] { endpoint.validate(); }), c.at("expect").get<std::string>());
    }
}

TEST(ResidenceEndpoint, madeFromKeyIsValidAndNamedByItsKeyHash) {
    const auto key = P256SigningKey::generate();
    const auto endpoint = QuibResidenceEndpoint::fromKey(key, "connector", "桌面 · Studio");
    EXPECT_EQ(endpoint.id, "qer_" + QuibLedgerBlob::hash(key.publicKeyDer()));
    EXPECT_EQ(endpoint.id.size(), 68u);
    EXPECT_EQ(test::fromBase64(endpoint.publicKeySPKI), key.publicKeyDer());
    EXPECT_NO_THROW(endpoint.validate());
    // Kind and name are stored as given, not checked.
    EXPECT_EQ(QuibResidenceEndpoint::fromKey(key, "toaster", "").kind, "toaster");
    EXPECT_EQ(json::dump(endpoint.toJson()),
              "{\"id\":\"" + endpoint.id + "\",\"kind\":\"connector\",\"name\":\"桌面 · Studio\",\"publicKeySPKI\":\"" +
                  endpoint.publicKeySPKI + "\"}");
}

TEST(ResidenceOfferFixtures, eachSignedOfferReadsToItsRecordedVerdict) {
    const auto fixture = test::ledgerFixture("offers.json");
    const std::string quib = fixture.at("quibId");
    const std::string head = fixture.at("headHash");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto blob = QuibLedgerBlob::fromJson(c.at("blob"));
        const auto holder = QuibResidenceEndpoint::fromJson(c.at("holder"));
        QuibResidenceOffer offer;
        EXPECT_EQ(test::verdictOf([&] { offer = QuibResidenceOffer::read(blob, quib, head, holder); }),
                  c.at("expect").get<std::string>());
        if (c.at("expect") == "ok") {
            EXPECT_EQ(offer.quibId, quib);
        }
    }
}

TEST(ResidenceReadyFixtures, eachSignedReadyReadsToItsRecordedVerdict) {
    const auto fixture = test::ledgerFixture("readies.json");
    const std::string quib = fixture.at("quibId");
    const std::string head = fixture.at("headHash");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto blob = QuibLedgerBlob::fromJson(c.at("blob"));
        QuibResidenceReady ready;
        EXPECT_EQ(test::verdictOf([&] { ready = QuibResidenceReady::read(blob, quib, head); }),
                  c.at("expect").get<std::string>());
        if (c.at("expect") != "ok") continue;
        if (c.contains("requested")) {
            EXPECT_EQ(ready.requested, c.at("requested").get<bool>());
        }
        if (c.contains("offerHash")) {
            EXPECT_EQ(ready.offerHash, c.at("offerHash").get<std::string>());
        }
        if (c.contains("stepsProtocol")) {
            EXPECT_EQ(ready.stepsProtocol, c.at("stepsProtocol").get<std::string>());
        }
        if (c.contains("requestEpoch")) {
            const auto& epoch = c.at("requestEpoch");
            EXPECT_EQ(ready.requestEpoch,
                      epoch.is_string() ? std::stoll(epoch.get<std::string>()) : epoch.get<int64_t>());
        }
    }
}

TEST(LegacyRestoreFixtures, consentVerdicts) {
    const auto fixture = test::ledgerFixture("consents.json");
    const std::string quib = fixture.at("quibId");
    const std::string head = fixture.at("headHash");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto blob = QuibLedgerBlob::fromJson(c.at("blob"));
        EXPECT_EQ(test::verdictOf([&] { QuibLegacyRestore::readProof(blob, quib, head); }),
                  c.at("expect").get<std::string>());
    }
}

TEST(ResidenceRecords, offerAndReadyMadeHereReadBack) {
    const auto holderKey = P256SigningKey::generate();
    const auto targetKey = P256SigningKey::generate();
    const auto holder = QuibResidenceEndpoint::fromKey(holderKey, "vessik", "Phone");
    const auto target = QuibResidenceEndpoint::fromKey(targetKey, "connector", "Desk");

    const auto offerBlob = QuibResidenceOffer::make("quib_1", kHead, target, holderKey);
    const auto offer = QuibResidenceOffer::read(offerBlob, "quib_1", kHead, holder);
    EXPECT_EQ(offer.target, target);
    EXPECT_EQ(offer.nonce.size(), 36u);
    EXPECT_EQ(offer.nonce, [&] {
        std::string upper = offer.nonce;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());

    const auto readyBlob = QuibResidenceReady::make("quib_1", kHead, target, true, targetKey, offerBlob.hash(), 4);
    const auto ready = QuibResidenceReady::read(readyBlob, "quib_1", kHead);
    EXPECT_EQ(ready.offerHash, offerBlob.hash());
    EXPECT_EQ(ready.requestEpoch, 4);
    EXPECT_EQ(ready.stepsProtocol, "vessik.quib-steps.v1");
    EXPECT_NE(ready.nonce, offer.nonce);

    // Absent optionals are left out of the signed payload.
    const auto bare =
        QuibResidenceReady::make("quib_1", kHead, target, false, targetKey, std::nullopt, std::nullopt, std::nullopt);
    const auto payload = json::parse(test::fromBase64(bare.payloadB64));
    for (const char* key : {"offerHash", "requestEpoch", "stepsProtocol"}) EXPECT_FALSE(payload.contains(key)) << key;
    EXPECT_EQ(test::verdictOf([&] { QuibResidenceReady::read(bare, "quib_1", kHead); }), "ok");

    // The maker does not check its inputs; the reader does.
    const auto badEpoch = QuibResidenceReady::make("quib_1", kHead, target, true, targetKey, std::nullopt, 0);
    EXPECT_EQ(test::verdictOf([&] { QuibResidenceReady::read(badEpoch, "quib_1", kHead); }), "invalid");
}

TEST(ResidenceRecords, linkIsWrittenInTableOrder) {
    const QuibResidenceLink link{std::string(QuibResidenceLink::tag), "quib_1", kHead, "device/1", "abc"};
    EXPECT_EQ(json::dump(link.toJson()),
              "{\"protocol\":\"vessik.quib-residence.v2.link\",\"quibId\":\"quib_1\",\"headHash\":\"" + kHead +
                  "\",\"targetHostDeviceId\":\"device/1\",\"targetHostKeySha256\":\"abc\"}");
}

TEST(ResidenceRecords, memoryRecordDecodesWithDefaultRules) {
    const auto memory =
        QuibLedgerMemory::fromJson(json::parse("{\"id\":\"m\",\"atMs\":12,\"markdown\":\"x\",\"extra\":true}"));
    EXPECT_EQ(memory, (QuibLedgerMemory{"m", 12.0, "x"}));
    EXPECT_EQ(QuibLedgerMemory::fromJson(json::parse("{\"id\":\"m\",\"atMs\":1.5,\"markdown\":\"\"}")).atMs, 1.5);
    for (const char* text : {"{\"id\":\"m\",\"markdown\":\"x\"}", "{\"id\":\"m\",\"atMs\":\"1\",\"markdown\":\"x\"}",
                             "{\"id\":null,\"atMs\":1,\"markdown\":\"x\"}"})
        EXPECT_EQ(test::verdictOf([&] { QuibLedgerMemory::fromJson(json::parse(text)); }), "decode") << text;
}

TEST(ResidenceRecords, consentAndRestoreRoundTripThroughJson) {
    const auto key = P256SigningKey::generate();
    QuibLegacyRestore::Consent consent;
    consent.quibId = "quib_1";
    consent.headHash = kHead;
    consent.source = QuibResidenceEndpoint::fromKey(key, "dorvo", "Assistant");
    consent.sourceArchiveHash = std::string(64, 'b');
    consent.lifeHash = std::string(64, 'c');
    consent.memoriesHash = std::string(64, 'd');
    consent.stage = "regressedEgg";
    consent.bornAtMs = 1650000000000.25;
    const QuibLegacyRestore restore{QuibLedgerBlob::sign(consent, key), "e30=", "W10="};
    EXPECT_EQ(QuibLegacyRestore::fromJson(json::parse(json::dump(restore.toJson()))), restore);
    EXPECT_EQ(QuibLegacyRestore::readProof(restore.proof, "quib_1", kHead), consent);
}

}  // namespace
}  // namespace vessik
