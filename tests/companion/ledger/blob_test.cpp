#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/LedgerText.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibResidenceReady.h"

namespace vessik {
namespace {

// The record the generated blobs carry.
struct SampleRecord {
    std::string protocol;
    int64_t n = 0;
    std::string text;
    std::optional<std::string> note;

    json::OrderedJson toJson() const {
        json::OrderedJson out = json::OrderedJson::object();
        out["protocol"] = protocol;
        out["n"] = n;
        out["text"] = text;
        if (note) out["note"] = *note;
        return out;
    }
    static SampleRecord fromJson(const json::Json& value) {
        return SampleRecord{json::requireString(value, "protocol"), json::requireInteger<int64_t>(value, "n"),
                            json::requireString(value, "text"), json::optionalString(value, "note")};
    }
};

TEST(LedgerBlobFixtures, everyCaseGetsItsVerdict) {
    const auto fixture = test::ledgerFixture("blobs.json");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto blob = QuibLedgerBlob::fromJson(c.at("blob"));
        const std::string key = c.at("key");
        SampleRecord record;
        EXPECT_EQ(test::verdictOf([&] { record = blob.read<SampleRecord>(key); }), c.at("expect").get<std::string>());
        if (c.at("expect") == "ok") {
            EXPECT_EQ(record.n, c.at("n").get<int64_t>());
        }
        if (c.contains("payloadHash")) {
            EXPECT_EQ(blob.hash(), c.at("payloadHash").get<std::string>());
        }
        if (c.contains("payloadBytes")) {
            EXPECT_EQ(test::fromBase64(blob.payloadB64).size(), c.at("payloadBytes").get<std::size_t>());
        }
    }
}

TEST(LedgerBlobFixtures, resignedBlobsDifferInSignatureButShareHashAndRecord) {
    const auto fixture = test::ledgerFixture("blobs.json");
    const auto first = QuibLedgerBlob::fromJson(fixture.at("resignedPair").at(0));
    const auto second = QuibLedgerBlob::fromJson(fixture.at("resignedPair").at(1));
    const std::string key = fixture.at("keys").at("holder").at("publicKeySPKI");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.payloadB64, second.payloadB64);
    EXPECT_EQ(first.hash(), second.hash());
    EXPECT_EQ(first.read<SampleRecord>(key).text, second.read<SampleRecord>(key).text);
}

TEST(LedgerBlobWriter, signsSortedCompactPayloadWithSlashUnescapedAndAbsentOptionalsLeftOut) {
    const auto key = P256SigningKey::generate();
    const SampleRecord record{"vessik.test-record", 7, "a/b \"q\" 桌面", std::nullopt};
    const auto blob = QuibLedgerBlob::sign(record, key);
    EXPECT_EQ(test::fromBase64(blob.payloadB64),
              "{\"n\":7,\"protocol\":\"vessik.test-record\",\"text\":\"a/b \\\"q\\\" 桌面\"}");
    const auto back = blob.read<SampleRecord>(encoding::base64Encode(key.publicKeyDer()));
    EXPECT_EQ(back.text, record.text);
    EXPECT_FALSE(back.note);
}

TEST(LedgerBlobWriter, signingTwiceKeepsPayloadAndHash) {
    const auto key = P256SigningKey::generate();
    const SampleRecord record{"vessik.test-record", 1, "x", "n"};
    const auto first = QuibLedgerBlob::sign(record, key);
    const auto second = QuibLedgerBlob::sign(record, key);
    EXPECT_EQ(first.payloadB64, second.payloadB64);
    EXPECT_EQ(first.hash(), second.hash());
    EXPECT_NE(first.signatureB64, second.signatureB64);  // ECDSA signing is randomised
    const std::string publicKey = encoding::base64Encode(key.publicKeyDer());
    EXPECT_EQ(first.read<SampleRecord>(publicKey).note, second.read<SampleRecord>(publicKey).note);
}

TEST(LedgerBlobWriter, refusesNonFiniteNumbers) {
    struct Measured {
        double value;
        json::OrderedJson toJson() const { return json::OrderedJson{{"value", value}}; }
    };
    const auto key = P256SigningKey::generate();
    for (const double value : {std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(test::verdictOf([&] { QuibLedgerBlob::sign(Measured{value}, key); }), "decode");
}

TEST(LedgerBlobWriter, payloadCapIsInclusive) {
    const auto key = P256SigningKey::generate();
    const std::string publicKey = encoding::base64Encode(key.publicKeyDer());
    const std::string base = "{\"n\":1,\"protocol\":\"p\",\"text\":\"\"}";
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
        std::string payload = base;
        payload.insert(payload.size() - 2, size - base.size(), 'y');
        ASSERT_EQ(payload.size(), size);
        const auto blob = QuibLedgerBlob::signPayload(payload, key);
        EXPECT_EQ(test::verdictOf([&] { blob.read<SampleRecord>(publicKey); }), size == 65536 ? "ok" : "invalid");
    }
}

TEST(LedgerBlobJson, keysInTableOrderAndBothRequired) {
    EXPECT_EQ(json::dump(QuibLedgerBlob{"cA==", "c2ln"}.toJson()),
              "{\"payloadB64\":\"cA==\",\"signatureB64\":\"c2ln\"}");
    EXPECT_EQ((QuibLedgerBlob::fromJson(json::parse("{\"signatureB64\":\"s\",\"payloadB64\":\"p\",\"x\":1}"))),
              (QuibLedgerBlob{"p", "s"}));
    for (const char* text : {"{\"payloadB64\":\"p\"}", "{\"payloadB64\":\"p\",\"signatureB64\":null}",
                             "{\"payloadB64\":1,\"signatureB64\":\"s\"}", "[]"})
        EXPECT_EQ(test::verdictOf([&] { QuibLedgerBlob::fromJson(json::parse(text)); }), "decode") << text;
}

TEST(LedgerErrors, codesAndTextsGoThroughTheLocalizer) {
    const struct {
        QuibLedgerError error;
        int code;
        const char* text;
    } cases[] = {
        {QuibLedgerError::invalid(), 0, "QUIB 驻留账本未通过校验，原数据保留。"},
        {QuibLedgerError::fork(), 1, "QUIB 账本存在分歧，已停止写入，不会选择较长分支覆盖。"},
        {QuibLedgerError::notWriter(), 2, "QUIB 驻留在其他设备，本端只同步展示。"},
        {QuibLedgerError::eggResidenceLocked(), 3, "蛋会留在原驻留地，孵化后才会旅行。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.rawValue(), c.code);
        EXPECT_EQ(c.error.errorDescription(), c.text);  // no localizer: the source text
    }
    LedgerText::setLocalizer([](const std::string& source) { return "EN<" + source + ">"; });
    EXPECT_EQ(QuibLedgerError::fork().errorDescription(), "EN<QUIB 账本存在分歧，已停止写入，不会选择较长分支覆盖。>");
    LedgerText::setLocalizer(nullptr);
    EXPECT_EQ(QuibLedgerError::invalid().errorDescription(), "QUIB 驻留账本未通过校验，原数据保留。");
}

}  // namespace
}  // namespace vessik
