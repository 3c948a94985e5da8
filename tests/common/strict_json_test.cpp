#include "common/StrictJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/JsonMember.h"

namespace vessik::json {
namespace {

using namespace std::string_literals;

TEST(StrictJsonParse, acceptsOneValueWithSurroundingWhiteSpace) {
    const struct {
        std::string text;
        Json expected;
    } cases[] = {
        {"{}", Json::object()},
        {" \t\r\n[1,2]\n", Json::array({1, 2})},
        {"\"a/b\"", "a/b"},
        {"\"\\u4e2d\"", "中"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"a\\u0000b\"", "a\0b"s},
        {"null", nullptr},
        {"-0", 0},
        {"{\"k\":{\"n\":[true,false,null]}}", Json{{"k", {{"n", {true, false, nullptr}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.expected);
    }
}

TEST(StrictJsonParse, refusesAnythingButExactlyOneValidValue) {
    const std::string cases[] = {
        "",
        "   ",
        "{} x",
        "{}{}",
        "1 2",
        "{}\0"s,
        "{}\0{\"smuggled\":1}"s,
        "\0"s,
        "{\"a\":\"\0\"}"s,
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "/* c */ {}",
        "{} // c",
        "NaN",
        "Infinity",
        "1e400",
        "01",
        "+1",
        "\xEF\xBB\xBF{}",        // byte order mark
        "\"\xFF\"",              // invalid byte in a string
        "\"\xC0\xAF\"",          // overlong
        "\"\xED\xA0\x80\"",      // encoded surrogate
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xE4\xB8\"",          // truncated sequence
        "\"\\ud800\"",           // lone high surrogate escape
        "\"\\udc00\"",           // lone low surrogate escape
        "\"a\nb\"",              // raw control character
        "\"a\\x41\"",
        "[1,2",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_THROW(parse(text), JsonError);
    }
}

std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(StrictJsonParse, limitsNestingDepth) {
    EXPECT_NO_THROW(parse(nested(512)));
    EXPECT_THROW(parse(nested(513)), JsonError);
    EXPECT_THROW(parse("{\"a\":" + nested(600) + "}"), JsonError);
    // Hostile input far deeper than any stack could take.
    EXPECT_THROW(parse(std::string(1'000'000, '[')), JsonError);
    EXPECT_THROW(parse(nested(1'000'000)), JsonError);
}

TEST(StrictJsonParse, parseObjectRefusesOtherValues) {
    EXPECT_TRUE(parseObject("{\"a\":1}").is_object());
    for (const char* text : {"[]", "1", "\"{}\"", "null", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseObject(text), JsonError);
    }
}

TEST(StrictJsonParse, uniqueKeyParsingRefusesAKeyTwiceInOneObject) {
    // The plain parser keeps the later value; the unique-key parser refuses, also when the two
    // spellings differ only in escapes, and at any depth.
    EXPECT_EQ(parse(R"({"a":1,"a":2})").at("a"), 2);
    for (const char* text : {R"({"a":1,"a":2})", R"({"a":1,"\u0061":1})", R"({"x":{"b":[],"b":[]}})",
                             R"([{"c":1},{"d":{"e":1,"e":1}}])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseUniqueKeys(text), JsonError);
        EXPECT_NO_THROW(parse(text));
    }
    // The same key in sibling or nested objects is no repetition.
    const auto value = parseObjectUniqueKeys(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})");
    EXPECT_EQ(value.at("a").at("a").at("a"), 1);
    EXPECT_THROW(parseObjectUniqueKeys("[]"), JsonError);
    EXPECT_THROW(parseObjectUniqueKeys(R"({"a":1} x)"), JsonError);
}

TEST(StrictJsonErrors, nameTheKeyButNeverTheValue) {
    const Json object = parse(R"({"token":"hunter2-secret","count":"7.5e1secret"})");
    const auto messageOf = [](auto&& action) -> std::string {
        try {
            action();
        } catch (const JsonError& error) {
            return error.what();
        }
        return "no error";
    };
    const std::string messages[] = {
        messageOf([&] { (void)requireInteger<int>(object, "token"); }),
        messageOf([&] { (void)requireBool(object, "count"); }),
        messageOf([&] { (void)requireString(object, "missing"); }),
        messageOf([] { (void)parse(R"({"token":"hunter2-secret" trailing})"); }),
        messageOf([] { (void)parse("\"hunter2-secret\xFF\""); }),
    };
    EXPECT_NE(messages[0].find("token"), std::string::npos);
    EXPECT_NE(messages[1].find("count"), std::string::npos);
    EXPECT_NE(messages[2].find("missing"), std::string::npos);
    for (const auto& message : messages) {
        SCOPED_TRACE(message);
        EXPECT_NE(message, "no error");
        EXPECT_EQ(message.find("hunter2"), std::string::npos);
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
}

// One row per JSON text: the int64 and uint64 readings, nullopt where the read must fail.
struct IntegerCase {
    const char* text;
    std::optional<int64_t> asSigned;
    std::optional<uint64_t> asUnsigned;
};

TEST(StrictJsonIntegers, acceptOnlyJsonIntegersThatFit) {
    constexpr auto int64Max = std::numeric_limits<int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<int64_t>::min();
    constexpr auto uint64Max = std::numeric_limits<uint64_t>::max();
    const IntegerCase cases[] = {
        {"0", 0, 0u},
        {"-0", 0, 0u},
        {"42", 42, 42u},
        {"-1", -1, std::nullopt},
        {"9223372036854775807", int64Max, static_cast<uint64_t>(int64Max)},
        {"9223372036854775808", std::nullopt, static_cast<uint64_t>(int64Max) + 1},
        {"18446744073709551615", std::nullopt, uint64Max},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-9223372036854775808", int64Min, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"false", std::nullopt, std::nullopt},
        {"\"1\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json value = parse(c.text);
        if (c.asSigned) EXPECT_EQ(asInt64(value, "n"), *c.asSigned);
        else EXPECT_THROW(asInt64(value, "n"), JsonError);
        if (c.asUnsigned) EXPECT_EQ(asUInt64(value, "n"), *c.asUnsigned);
        else EXPECT_THROW(asUInt64(value, "n"), JsonError);
    }
}

TEST(StrictJsonIntegers, narrowTypesCheckTheirRange) {
    EXPECT_EQ(asInteger<uint8_t>(parse("255"), "n"), 255);
    EXPECT_THROW(asInteger<uint8_t>(parse("256"), "n"), JsonError);
    EXPECT_THROW(asInteger<uint16_t>(parse("-1"), "n"), JsonError);
    EXPECT_EQ(asInteger<int32_t>(parse("-2147483648"), "n"), std::numeric_limits<int32_t>::min());
    EXPECT_THROW(asInteger<int32_t>(parse("2147483648"), "n"), JsonError);
    EXPECT_THROW(asInteger<int32_t>(parse("-2147483649"), "n"), JsonError);
    EXPECT_EQ(asInteger<uint32_t>(parse("4294967295"), "n"), 4294967295u);
    EXPECT_THROW(asInteger<uint32_t>(parse("4294967296"), "n"), JsonError);
    // Values built in code (signed storage) follow the same rules.
    EXPECT_EQ(asUInt64(Json(int64_t{5}), "n"), 5u);
    EXPECT_THROW(asUInt64(Json(int64_t{-5}), "n"), JsonError);
}

TEST(StrictJsonNumbers, acceptFiniteNumbersButNotBooleans) {
    EXPECT_EQ(asNumber(parse("1"), "x"), 1.0);
    EXPECT_EQ(asNumber(parse("-2.5e3"), "x"), -2500.0);
    EXPECT_EQ(asNumber(parse("18446744073709551615"), "x"), 18446744073709551615.0);
    for (const char* text : {"true", "\"1\"", "null", "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(asNumber(parse(text), "x"), JsonError);
    }
    EXPECT_THROW(asNumber(Json(std::nan("")), "x"), JsonError);
    EXPECT_THROW(asNumber(Json(std::numeric_limits<double>::infinity()), "x"), JsonError);
}

TEST(StrictJsonKeys, requiredKeysFailWhenMissingNullOrMistyped) {
    const Json object = parse(R"({"s":"text","b":true,"n":1.5,"i":3,"o":{},"a":[],"z":null})");
    EXPECT_EQ(requireString(object, "s"), "text");
    EXPECT_TRUE(requireBool(object, "b"));
    EXPECT_EQ(requireNumber(object, "n"), 1.5);
    EXPECT_EQ(requireInteger<int>(object, "i"), 3);
    EXPECT_TRUE(requireObject(object, "o").is_object());
    EXPECT_TRUE(requireArray(object, "a").is_array());

    EXPECT_THROW(require(object, "absent"), JsonError);
    EXPECT_THROW(require(object, "z"), JsonError);
    EXPECT_THROW(requireString(object, "z"), JsonError);
    EXPECT_THROW(requireString(object, "i"), JsonError);
    EXPECT_THROW(requireBool(object, "i"), JsonError);
    EXPECT_THROW(requireInteger<int>(object, "b"), JsonError);
    EXPECT_THROW(requireInteger<int>(object, "n"), JsonError);
    EXPECT_THROW(requireObject(object, "a"), JsonError);
    EXPECT_THROW(requireArray(object, "o"), JsonError);
    EXPECT_THROW(requireNumber(object, "b"), JsonError);
    EXPECT_THROW(require(parse("[1]"), "s"), JsonError);
}

TEST(StrictJsonKeys, optionalKeysAllowAbsenceButNotWrongTypes) {
    const Json object = parse(R"({"s":"text","b":false,"n":2,"z":null})");
    EXPECT_EQ(optionalString(object, "s"), "text");
    EXPECT_EQ(optionalBool(object, "b"), false);
    EXPECT_EQ(optionalNumber(object, "n"), 2.0);
    EXPECT_EQ(optionalInteger<uint16_t>(object, "n"), uint16_t{2});
    EXPECT_EQ(optionalString(object, "absent"), std::nullopt);
    EXPECT_EQ(optionalString(object, "z"), std::nullopt);
    EXPECT_EQ(optionalInteger<int>(object, "z"), std::nullopt);
    EXPECT_EQ(optional(object, "z"), nullptr);

    EXPECT_THROW(optionalString(object, "n"), JsonError);
    EXPECT_THROW(optionalBool(object, "s"), JsonError);
    EXPECT_THROW(optionalNumber(object, "b"), JsonError);
    EXPECT_THROW(optionalInteger<int>(object, "s"), JsonError);
    EXPECT_THROW(optional(parse("\"x\""), "s"), JsonError);
}

TEST(StrictJsonKeys, memberSkipsWhatDoesNotFitAndNeverThrows) {
    const Json object = parse(R"({"a":1,"n":null,"o":{"b":"x"}})");
    const struct {
        const Json* around;
        const char* key;
        const Json* found;
    } cases[] = {
        {&object, "a", &object["a"]},
        {&object, "n", &object["n"]},  // null is a value here, unlike optional()
        {&object, "missing", nullptr},
        {&object["o"], "b", &object["o"]["b"]},
        {&object["a"], "a", nullptr},  // no object around the key
        {nullptr, "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(member(c.around, c.key), c.found);
        if (c.around) {
            EXPECT_EQ(member(*c.around, c.key), c.found);
        }
    }
}

TEST(StrictJsonDump, writesCompactSortedTextWithoutEscapingSlash) {
    const Json value = parse(R"({"zeta":1,"alpha":"a/b","mid":[true,null,-3,1.5],"中":"文"})");
    EXPECT_EQ(dump(value), R"({"alpha":"a/b","mid":[true,null,-3,1.5],"zeta":1,"中":"文"})");

    OrderedJson ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = "https://x/y";
    EXPECT_EQ(dump(ordered), R"({"zeta":1,"alpha":"https://x/y"})");

    EXPECT_EQ(dump(Json("a\"b\\c\n\x01\x7f")), "\"a\\\"b\\\\c\\n\\u0001\x7f\"");
    EXPECT_EQ(dump(parse("18446744073709551615")), "18446744073709551615");
    EXPECT_EQ(dump(parse("-9223372036854775808")), "-9223372036854775808");
}

TEST(StrictJsonDump, refusesNonFiniteNumbersAnywhere) {
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (const double number : bad) {
        SCOPED_TRACE(number);
        EXPECT_THROW(dump(Json(number)), JsonError);
        Json deep = Json::object();
        deep["a"] = Json::array({1, Json::object({{"b", number}})});
        EXPECT_THROW(dump(deep), JsonError);
        OrderedJson ordered;
        ordered["x"]["y"] = number;
        EXPECT_THROW(dump(ordered), JsonError);
    }
}

TEST(StrictJsonDump, refusesInvalidUtf8InStringsAndKeys) {
    EXPECT_THROW(dump(Json("\xFF")), JsonError);
    EXPECT_THROW(dump(Json("\xED\xA0\x80")), JsonError);
    Json object = Json::object();
    object["\xC0\xAF"] = 1;
    EXPECT_THROW(dump(object), JsonError);
    OrderedJson ordered;
    ordered["k"] = Json::array({"ok", "\xE4\xB8"});
    EXPECT_THROW(dump(ordered), JsonError);
}

TEST(StrictJsonDump, roundTripsThroughParse) {
    const std::string text = R"({"a":[1,-2,18446744073709551615,0.1,"x/y","😀"],"b":{"c":null}})";
    EXPECT_EQ(dump(parse(text)), text);
}

}  // namespace
}  // namespace vessik::json
