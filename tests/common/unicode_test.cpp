#include "common/Unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vessik::unicode {
namespace {

using namespace std::string_literals;

TEST(Utf8Validation, acceptsWellFormedTextOnly) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\0embedded"s, true},
        {"\x7f", true},
        {"\xC2\x80", true},          // U+0080, smallest two-byte form
        {"\xDF\xBF", true},          // U+07FF
        {"\xE0\xA0\x80", true},      // U+0800
        {"\xED\x9F\xBF", true},      // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, above them
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"中文 😀", true},
        {"\x80", false},  // lone continuation
        {"\xBF", false},
        {"\xC0\x80", false},                  // overlong NUL
        {"\xC1\xBF", false},                  // overlong
        {"\xE0\x80\x80", false},              // overlong
        {"\xE0\x9F\xBF", false},              // overlong
        {"\xF0\x8F\xBF\xBF", false},          // overlong
        {"\xED\xA0\x80", false},              // U+D800
        {"\xED\xBF\xBF", false},              // U+DFFF
        {"\xED\xA0\xBD\xED\xB8\x80", false},  // surrogate pair in CESU-8 form
        {"\xF4\x90\x80\x80", false},          // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xE4\xB8", false},  // truncated
        {"\xF0\x9F\x98", false},
        {"ok\xC3", false},
        {"\xC3\x28", false},  // bad continuation
        {"\xE4\x41\xAD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    }
}

TEST(GraphemeCount, countsUserPerceivedCharacters) {
    const struct {
        const char* name;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"crlf is one", "a\r\nb", 3},
        {"precomposed", "\u00e9", 1},
        {"combining acute", "e\u0301", 1},
        {"stacked combining marks", "a\u0301\u0323\u0308b", 2},
        {"chinese", "中文字", 3},
        {"chinese with ascii", "你好, world", 9},
        {"family zwj sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
        {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308", 1},
        {"skin tone", "\U0001F44D\U0001F3FD", 1},
        {"two emoji", "\U0001F600\U0001F600", 2},
        {"flags pair up", "\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8", 2},
        {"odd regional indicator", "\U0001F1E8\U0001F1F3\U0001F1FA", 2},
        {"keycap", "1\uFE0F\u20E3", 1},
        {"hangul jamo", "\u1100\u1161\u11A8", 1},
        {"tag sequence flag", "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", 1},
        {"lone zero width joiner", "\u200D", 1},
        {"embedded NUL", "a\0b"s, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.count);
        // The clusters are the same cuts: as many, and together exactly the text.
        const auto clusters = graphemeClusters(c.text);
        ASSERT_TRUE(clusters.has_value());
        EXPECT_EQ(clusters->size(), c.count);
        std::string joined;
        for (const auto& cluster : *clusters) {
            EXPECT_FALSE(cluster.empty());
            joined += cluster;
        }
        EXPECT_EQ(joined, c.text);
    }
}

TEST(GraphemeCount, refusesInvalidUtf8) {
    for (const std::string& bytes : {"\xFF"s, "abc\xE4\xB8"s, "\xED\xA0\x80"s, "\xC0\xAF"s}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(graphemeCount(bytes), std::nullopt);
        EXPECT_EQ(graphemeClusters(bytes), std::nullopt);
        EXPECT_EQ(firstGraphemes(bytes, 10), "");
    }
}

TEST(GraphemeClusters, cutsBetweenUserPerceivedCharacters) {
    const auto clusters = graphemeClusters("a\r\ne\u0301\U0001F44D\U0001F3FD中");
    ASSERT_TRUE(clusters.has_value());
    EXPECT_EQ(*clusters, (std::vector<std::string>{"a", "\r\n", "e\u0301", "\U0001F44D\U0001F3FD", "中"}));
}

TEST(FirstGraphemes, keepsWholeClustersUpToTheCount) {
    const std::string text = "e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467中文";
    const struct {
        std::size_t count;
        std::string kept;
    } cases[] = {
        {0, ""},
        {1, "e\u0301"},
        {2, "e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {3, "e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467中"},
        {4, text},
        {100, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(firstGraphemes(text, c.count), c.kept);
    }
    EXPECT_EQ(firstGraphemes("", 3), "");
}

TEST(CodePoints, decodeUtf8AndCountUtf16Units) {
    const struct {
        const char* name;
        std::string text;
        std::vector<char32_t> points;
        std::size_t utf16Units;
    } cases[] = {
        {"empty", "", {}, 0},
        {"ascii with NUL", "a\0b"s, {U'a', U'\0', U'b'}, 3},
        {"two and three bytes", "\u00e9中", {U'\u00e9', U'中'}, 2},
        {"outside the basic plane takes a surrogate pair", "\U0001F600x", {U'\U0001F600', U'x'}, 3},
        {"each invalid subpart is one replacement", "a\xFF\xE4\xB8", {U'a', U'\uFFFD', U'\uFFFD'}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codePoints(c.text), c.points);
        EXPECT_EQ(utf16Length(c.text), c.utf16Units);
    }
}

TEST(ControlOrFormat, findsCategoriesCcAndCf) {
    const struct {
        const char* name;
        std::string text;
        bool found;
    } cases[] = {
        {"empty", "", false},
        {"plain", "Hello 世界 😀", false},
        {"combining mark", "e\u0301", false},
        {"line separator is Zl", "a\u2028b", false},
        {"private use", "\uE000", false},
        {"unassigned", "\u0378", false},
        {"tab", "a\tb", true},
        {"line feed", "a\n", true},
        {"NUL", "\0"s, true},
        {"delete", "\x7f", true},
        {"C1 next line", "\u0085", true},
        {"zero width joiner", "\u200D", true},
        {"zero width space", "\u200B", true},
        {"soft hyphen", "\u00AD", true},
        {"right-to-left override", "abc\u202Egpj.exe", true},
        {"byte order mark", "\uFEFF", true},
        {"language tag", "\U000E0001", true},
        {"emoji zwj sequence", "\U0001F468\u200D\U0001F469", true},
        {"invalid UTF-8", "ok\xFF", true},
        {"encoded surrogate", "\xED\xA0\x80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(containsControlOrFormat(c.text), c.found);
    }
}

TEST(DecodeLossy, replacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string decoded;
    } cases[] = {
        {"", ""},
        {"valid 中文 😀", "valid 中文 😀"},
        {"\xFF", fffd},
        {"\xC0\xAF", fffd + fffd},             // overlong: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate: each byte on its own
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xE4\xB8", fffd},  // truncated at the end: one subpart
        {"\xF0\x9F\x98"
         "A",
         fffd + "A"},
        {"\xE0\xA0"
         "A",
         fffd + "A"},
        {"\xE0\x80", fffd + fffd},
        // The example from the Unicode Standard's chapter on conformance (U+FFFD substitution).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(decodeLossy(c.bytes), c.decoded);
    }
}

TEST(DecodeLossy, alwaysYieldsValidTextAndIsStableOnIt) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(static_cast<std::size_t>(round % 40), '\0');
        for (auto& c : bytes) c = static_cast<char>(byte(random));
        const std::string decoded = decodeLossy(bytes);
        ASSERT_TRUE(isValidUtf8(decoded)) << testing::PrintToString(bytes);
        ASSERT_EQ(decodeLossy(decoded), decoded);
        if (isValidUtf8(bytes)) {
            ASSERT_EQ(decoded, bytes);
        }
    }
}

}  // namespace
}  // namespace vessik::unicode
