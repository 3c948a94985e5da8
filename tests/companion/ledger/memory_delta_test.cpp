#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibMemoryBytesDelta.h"

namespace vessik {
namespace {

QuibMemoryBytesDelta deltaFor(std::string_view base, std::string_view target) {
    auto delta = QuibMemoryBytesDelta::make(target, QuibLedgerBlob::hash(base));
    EXPECT_TRUE(delta) << target;
    return delta.value_or(QuibMemoryBytesDelta{});
}

TEST(MemoryDeltaFixtures, makeFindsTheIndependentlyBuiltDeltaAndResolveAndAppendAgree) {
    const auto fixture = test::ledgerFixture("deltas.json");
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string base = test::fromBase64(c.at("baseB64").get<std::string>());
        const std::string target = test::fromBase64(c.at("targetB64").get<std::string>());
        const auto made = QuibMemoryBytesDelta::make(target, QuibLedgerBlob::hash(base));
        if (c.at("delta").is_null()) {
            EXPECT_FALSE(made);
            continue;
        }
        const auto expected = QuibMemoryBytesDelta::fromJson(c.at("delta"));
        ASSERT_TRUE(made);
        EXPECT_EQ(*made, expected);
        EXPECT_EQ(expected.resolve(base), target);
        std::vector<std::string> records;
        for (const auto& record : c.at("records")) records.push_back(record.get<std::string>());
        EXPECT_EQ(QuibMemoryBytesDelta::appending(records, base), target);
    }
}

TEST(MemoryDelta, appendingThenMakeThenResolveRoundTrips) {
    const std::vector<std::string> documents = {"[]", " [ ]\n", "[{\"a\":\"]\"}]", "[{\"s\":\"\\\"],{\"}]\r\n"};
    const std::vector<std::vector<std::string>> additions = {
        {"{\"id\":\"x\",\"markdown\":\"a,b]c\"}"},
        {"{\"q\":\"\\\"\"}", "{}", " {\"n\":[1,2,{\"m\":\"]\"}]} "},
        {"{\"s\":\"\\\\\"}"},
    };
    for (const auto& base : documents) {
        for (const auto& records : additions) {
            SCOPED_TRACE(base + " + " + records.front());
            const std::string target = QuibMemoryBytesDelta::appending(records, base);
            const auto delta = deltaFor(base, target);
            EXPECT_EQ(delta.resolve(base), target);
            EXPECT_EQ(delta.targetHash, QuibLedgerBlob::hash(target));
            EXPECT_EQ(QuibMemoryBytesDelta::fromJson(json::parse(json::dump(delta.toJson()))), delta);
        }
    }
}

TEST(MemoryDelta, identityDeltaReturnsBaseUnchanged) {
    const std::string document = "[{\"a\":1}, {\"b\":\"]\"}]\n";
    const auto delta = deltaFor(document, document);
    EXPECT_EQ(delta.prefixBytes, static_cast<int64_t>(document.size()));
    EXPECT_EQ(delta.targetBytes, static_cast<int64_t>(document.size()));
    EXPECT_EQ(delta.suffixBytes, 0);
    EXPECT_EQ(delta.insertB64, "");
    EXPECT_EQ(delta.baseHash, delta.targetHash);
    EXPECT_EQ(delta.resolve(document), document);
}

TEST(MemoryDelta, makeAnswersNothingForWhatIsNoAppend) {
    const std::string hash = QuibLedgerBlob::hash("[{\"a\":1}]");
    const struct {
        const char* target;
        std::string baseHash;
    } cases[] = {
        {"[{\"a\":1},{\"b\":2}]", std::string(64, 'A')},  // hash not lower-case
        {"[{\"a\":1},{\"b\":2}]", hash.substr(1)},        // hash too short
        {"{\"a\":1}", hash},                              // not an array
        {"[{\"a\":1},2]", hash},                          // element not an object
        {"[{\"a\":1} ", hash},                            // does not parse
        {"[{\"a\":2},{\"b\":2}]", hash},                  // first element edited
        {"[{\"b\":2},{\"a\":1}]", hash},                  // prepended
    };
    for (const auto& c : cases) EXPECT_FALSE(QuibMemoryBytesDelta::make(c.target, c.baseHash)) << c.target;
}

TEST(MemoryDelta, resolveRejectsEveryMismatch) {
    const std::string base = "[{\"a\":1}]";
    const std::string target = "[{\"a\":1},{\"b\":2}]";
    const auto good = deltaFor(base, target);
    ASSERT_EQ(good.resolve(base), target);
    auto changed = [&](auto edit) {
        QuibMemoryBytesDelta delta = good;
        edit(delta);
        return delta;
    };
    const std::vector<std::pair<const char*, QuibMemoryBytesDelta>> cases = {
        {"tag", changed([](auto& d) { d.protocolName = "vessik.quib-memory.bytes-delta.v2"; })},
        {"baseHash form", changed([](auto& d) { d.baseHash[0] = 'G'; })},
        {"targetHash form", changed([](auto& d) { d.targetHash += "0"; })},
        {"baseHash other", changed([](auto& d) { d.baseHash = QuibLedgerBlob::hash("[]"); })},
        {"negative target", changed([](auto& d) { d.targetBytes = -1; })},
        {"negative prefix", changed([](auto& d) { d.prefixBytes = -1; })},
        {"prefix past base", changed([](auto& d) { d.prefixBytes = 10; })},
        {"prefix plus suffix past base", changed([](auto& d) {
             d.suffixBytes = 2;
             d.prefixBytes = 8;
         })},
        {"negative suffix", changed([](auto& d) { d.suffixBytes = -1; })},
        {"insert missing padding", changed([](auto& d) { d.insertB64.erase(d.insertB64.find('=')); })},
        {"insert with line break", changed([](auto& d) { d.insertB64.insert(4, "\n"); })},
        {"insert length", changed([](auto& d) { d.targetBytes += 1; })},
        {"huge target", changed([](auto& d) { d.targetBytes = INT64_MAX; })},
        {"targetHash other", changed([](auto& d) { d.targetHash = QuibLedgerBlob::hash("[]"); })},
    };
    for (const auto& [name, delta] : cases) EXPECT_EQ(test::verdictOf([&] { delta.resolve(base); }), "invalid") << name;
    EXPECT_EQ(test::verdictOf([&] { good.resolve("[{\"a\":1}] "); }), "invalid") << "other base";
    EXPECT_EQ(test::verdictOf([&] { good.resolve("not json"); }), "invalid") << "base not a document";
}

TEST(MemoryDelta, resolveRejectsAResultThatHashesRightButIsNoDocument) {
    const std::string base = "[]";
    const std::string result = "[1]";
    QuibMemoryBytesDelta delta{std::string(QuibMemoryBytesDelta::tag),
                               QuibLedgerBlob::hash(base),
                               QuibLedgerBlob::hash(result),
                               1,
                               1,
                               encoding::base64Encode("1"),
                               3};
    EXPECT_EQ(test::verdictOf([&] { delta.resolve(base); }), "invalid");
}

TEST(MemoryDelta, appendingShapes) {
    EXPECT_EQ(QuibMemoryBytesDelta::appending({"{\"a\":1}", "{\"b\":2}"}, "[]\n"), "[{\"a\":1},{\"b\":2}]\n");
    EXPECT_EQ(QuibMemoryBytesDelta::appending({"{\"b\":2}"}, "[{\"a\":1}]"), "[{\"a\":1},{\"b\":2}]");
    EXPECT_EQ(QuibMemoryBytesDelta::appending({}, " [ {} ] "), " [ {} ] ");
    const struct {
        std::vector<std::string> records;
        const char* memories;
    } refused[] = {
        {{"[1]"}, "[]"},      // a record that is an array
        {{"{}", "{"}, "[]"},  // one record does not parse
        {{"{}"}, "{}"},       // memories not an array
        {{"{}"}, "[1]"},      // memories element not an object
        {{}, "[1]"},          // validated even with nothing to add
        {{"{}"}, "   "},      // only white space
    };
    for (const auto& c : refused)
        EXPECT_EQ(test::verdictOf([&] { QuibMemoryBytesDelta::appending(c.records, c.memories); }), "invalid")
            << c.memories;
}

TEST(MemoryDelta, jsonNeedsEveryKeyAndIntegralCounts) {
    const auto delta = deltaFor("[]", "[{}]");
    EXPECT_EQ(json::dump(delta.toJson()),
              "{\"protocol\":\"vessik.quib-memory.bytes-delta.v1\",\"baseHash\":\"" + delta.baseHash +
                  "\",\"targetHash\":\"" + delta.targetHash +
                  "\",\"prefixBytes\":1,\"suffixBytes\":1,\"insertB64\":\"e30=\",\"targetBytes\":4}");
    auto object = json::parse(json::dump(delta.toJson()));
    object["prefixBytes"] = 1.0;
    EXPECT_EQ(QuibMemoryBytesDelta::fromJson(object), delta);  // 1.0 is an integral number
    for (const auto& [key, value] : std::vector<std::pair<const char*, json::Json>>{
             {"prefixBytes", 1.5}, {"suffixBytes", "1"}, {"targetBytes", true}, {"insertB64", nullptr}}) {
        auto broken = json::parse(json::dump(delta.toJson()));
        broken[key] = value;
        EXPECT_EQ(test::verdictOf([&] { QuibMemoryBytesDelta::fromJson(broken); }), "decode") << key;
    }
}

}  // namespace
}  // namespace vessik
