#include <gtest/gtest.h>

#include <algorithm>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256Signature.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLedgerBlob.h"

namespace vessik {
namespace {

std::string hex(std::string_view digits) { return encoding::hexDecode(digits).value(); }

// DER SEQUENCE of two positive INTEGERs given as 32-byte big-endian hex.
std::string derSignature(std::string_view rHex, std::string_view sHex) {
    auto integer = [](std::string bytes) {
        std::size_t skip = 0;
        while (skip + 1 < bytes.size() && bytes[skip] == '\0' && !(static_cast<unsigned char>(bytes[skip + 1]) & 0x80))
            ++skip;
        bytes.erase(0, skip);
        if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
        return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
    };
    const std::string body = integer(hex(rHex)) + integer(hex(sHex));
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

// The key of RFC 6979 A.2.5 as a SubjectPublicKeyInfo.
std::string rfc6979PublicKey() {
    return hex(
        "3059301306072a8648ce3d020106082a8648ce3d030107034200"
        "04"
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
}

struct Rfc6979Case {
    const char* message;
    const char* r;
    const char* s;
};

const Rfc6979Case kRfc6979[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

TEST(LedgerHash, matchesSha256KnownAnswers) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuibLedgerBlob::hash(c.input), c.digest);
}

TEST(LedgerHash, blobHashIsOfDecodedPayloadAndOfZeroBytesWhenNotBase64) {
    EXPECT_EQ((QuibLedgerBlob{"YWJj", "ignored"}.hash()), QuibLedgerBlob::hash("abc"));
    EXPECT_EQ((QuibLedgerBlob{"YWJj\n", "x"}.hash()), QuibLedgerBlob::hash(""));
    EXPECT_EQ((QuibLedgerBlob{"not base64!", "x"}.hash()), QuibLedgerBlob::hash(""));
}

TEST(P256, rfc6979SignaturesVerify) {
    const auto key = P256PublicKey::fromDer(rfc6979PublicKey());
    for (const auto& c : kRfc6979) {
        SCOPED_TRACE(c.message);
        const auto signature = P256Signature::fromDer(derSignature(c.r, c.s));
        EXPECT_TRUE(key.isValidSignature(signature, c.message));
        EXPECT_FALSE(key.isValidSignature(signature, std::string(c.message) + "."));
    }
    // The two signatures are not interchangeable.
    EXPECT_FALSE(key.isValidSignature(P256Signature::fromDer(derSignature(kRfc6979[1].r, kRfc6979[1].s)), "sample"));
}

TEST(P256, rfc6979SignatureReadsThroughABlob) {
    const std::string payload = "sample";
    const QuibLedgerBlob blob{encoding::base64Encode(payload),
                              encoding::base64Encode(derSignature(kRfc6979[0].r, kRfc6979[0].s))};
    EXPECT_EQ(blob.verifiedPayload(encoding::base64Encode(rfc6979PublicKey())), payload);
}

TEST(P256, mutatedDerSignaturesAreParseErrorsNotInvalid) {
    const std::string der = derSignature(kRfc6979[0].r, kRfc6979[0].s);
    auto mutated = [&](std::size_t at, char value) {
        std::string out = der;
        out[at] = value;
        return out;
    };
    const std::string cases[] = {
        "",
        der.substr(0, der.size() - 1),                               // truncated
        der + std::string(1, '\0'),                                  // trailing byte
        mutated(0, '\x31'),                                          // SET instead of SEQUENCE
        mutated(1, static_cast<char>(der[1] + 1)),                   // length past the end
        mutated(2, '\x04'),                                          // OCTET STRING instead of INTEGER
        std::string("\x30\x47\x02\x22\x00\x00", 6) + der.substr(5),  // r with a needless leading zero
        hex(std::string(kRfc6979[0].r) + kRfc6979[0].s),             // raw r || s, not DER
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(encoding::hexEncode(bytes));
        EXPECT_EQ(test::verdictOf([&] { P256Signature::fromDer(bytes); }), "signatureParse");
        const QuibLedgerBlob blob{encoding::base64Encode("sample"), encoding::base64Encode(bytes)};
        EXPECT_EQ(test::verdictOf([&] { blob.verifiedPayload(encoding::base64Encode(rfc6979PublicKey())); }),
                  "signatureParse");
    }
}

TEST(P256, integersWiderThan256BitsAreParseErrors) {
    const std::string wide = std::string("\x02\x21\x01", 3) + std::string(32, '\x11');
    const std::string small = std::string("\x02\x01\x01", 3);
    const std::string body = wide + small;
    EXPECT_EQ(test::verdictOf(
                  [&] { P256Signature::fromDer(std::string("\x30", 1) + static_cast<char>(body.size()) + body); }),
              "signatureParse");
}

TEST(P256, changedSignatureValueParsesButDoesNotVerify) {
    std::string der = derSignature(kRfc6979[0].r, kRfc6979[0].s);
    der[der.size() - 1] = static_cast<char>(der[der.size() - 1] ^ 1);
    const QuibLedgerBlob blob{encoding::base64Encode("sample"), encoding::base64Encode(der)};
    EXPECT_EQ(test::verdictOf([&] { blob.verifiedPayload(encoding::base64Encode(rfc6979PublicKey())); }), "invalid");
}

TEST(P256, onlyTheCanonicalUncompressedNamedCurveKeyParses) {
    const std::string canonical = rfc6979PublicKey();
    EXPECT_NO_THROW(P256PublicKey::fromDer(canonical));
    // The same key compressed (y of the RFC key is odd: prefix 03).
    const std::string compressed =
        hex("3039301306072a8648ce3d020106082a8648ce3d030107032200"
            "03"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    std::string hybrid = canonical;
    hybrid[26] = '\x07';
    std::string wrongCurve = canonical;
    wrongCurve[22] = static_cast<char>(wrongCurve[22] ^ 1);  // last byte of the curve OID
    for (const auto& bytes : {compressed, hybrid, wrongCurve, canonical + std::string(1, '\0'), canonical.substr(1)}) {
        SCOPED_TRACE(encoding::hexEncode(bytes));
        EXPECT_EQ(test::verdictOf([&] { P256PublicKey::fromDer(bytes); }), "keyParse");
    }
}

TEST(P256, pointOffTheCurveDoesNotParse) {
    std::string offCurve = rfc6979PublicKey();
    offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
    std::string zeroPoint = rfc6979PublicKey();
    std::fill(zeroPoint.begin() + 27, zeroPoint.end(), '\0');
    for (const auto& bytes : {offCurve, zeroPoint}) {
        EXPECT_EQ(test::verdictOf([&] { P256PublicKey::fromDer(bytes); }), "keyParse");
        P256KeyCache keys;
        EXPECT_EQ(test::verdictOf([&] { keys.key(bytes); }), "keyParse");
        EXPECT_EQ(keys.size(), 0u);
    }
}

TEST(P256KeyCache, parsesEachKeyOnceAndStaysSmall) {
    P256KeyCache keys;
    const std::string first = rfc6979PublicKey();
    const auto parsed = keys.key(first);
    EXPECT_EQ(keys.key(first).get(), parsed.get());
    EXPECT_EQ(keys.keyFromBase64(encoding::base64Encode(first)).get(), parsed.get());
    EXPECT_EQ(keys.keyFromBase64("not base64!"), nullptr);
    // A copy hands on the parsed keys themselves.
    P256KeyCache copy = keys;
    EXPECT_EQ(copy.key(first).get(), parsed.get());
    // Past its bound new keys still parse, and are not kept.
    while (keys.size() < P256KeyCache::kMaximumKeys) keys.key(P256SigningKey::generate().publicKeyDer());
    const auto extra = P256SigningKey::generate();
    const auto signature = extra.sign("payload");
    EXPECT_TRUE(keys.key(extra.publicKeyDer())->isValidSignature(signature, "payload"));
    EXPECT_EQ(keys.size(), P256KeyCache::kMaximumKeys);
    EXPECT_NE(keys.key(extra.publicKeyDer()).get(), keys.key(extra.publicKeyDer()).get());
}

TEST(P256, signingKeySignsWhatItsPublicKeyVerifies) {
    const auto key = P256SigningKey::generate();
    const auto publicKey = P256PublicKey::fromDer(key.publicKeyDer());
    const auto signature = key.sign("payload bytes");
    EXPECT_TRUE(publicKey.isValidSignature(signature, "payload bytes"));
    EXPECT_FALSE(publicKey.isValidSignature(signature, "payload byteS"));
    // The key's verification context is kept between checks; a failed check leaves it usable.
    EXPECT_TRUE(publicKey.isValidSignature(signature, "payload bytes"));
    EXPECT_FALSE(
        P256PublicKey::fromDer(P256SigningKey::generate().publicKeyDer()).isValidSignature(signature, "payload bytes"));
}

}  // namespace
}  // namespace vessik
