/*
 * Checks the decoding of the marketplace script's JSON replies into records, and the identities
 * those records give. Small builders produce valid JSON text for an entry and an installation, and
 * the tests then add, drop or mistype single keys. Decoding is all or nothing: one bad record
 * makes the whole reply throw JsonError, while unknown keys are ignored.
 */
#include "marketplace/MCPMarketRecords.h"

#include <gtest/gtest.h>

#include <string>

namespace vessik {
namespace {

using json::Json;

const char* kChoice = R"({"kind":"remote","index":0,"label":"Hosted","supported":true})";

// Both arguments are pasted in as raw JSON. "extra" goes right behind the choices, so it must
// begin with a comma; "choices" must be a complete array.
std::string entry(const std::string& extra = "", const std::string& choices = std::string("[") + kChoice + "]") {
    return R"({"id":"a/b","name":"b","title":"B","version":"1.0","description":"d","recordDigest":"h","choices":)" +
           choices + extra + "}";
}

const char* kField = R"({"key":"token","label":"Token","description":"d","required":true,"secret":true,"default":""})";

// "fields" is pasted in as a raw JSON array; "[]" gives an installation without settings.
std::string installation(const std::string& fields = std::string("[") + kField + "]") {
    return R"({"id":"i1","title":"T","version":"1","name":"n","enabled":true,"status":"installed","fields":)" + fields +
           "}";
}

TEST(MarketRecords, choiceIdentityIsKindColonDecimalIndex) {
    // The index is written as a plain signed decimal with no range check: -1 gives "remote:-1".
    const struct {
        std::string kind;
        int64_t index;
        std::string identity;
    } cases[] = {
        {"remote", 0, "remote:0"}, {"remote", 3, "remote:3"}, {"remote", -1, "remote:-1"}, {"npm", 12, "npm:12"}};
    for (const auto& c : cases) EXPECT_EQ((MCPMarketChoice{c.kind, c.index, "x", true}.identity()), c.identity);
    // Label and support flag do not take part, so these two choices count as the same one.
    EXPECT_EQ((MCPMarketChoice{"remote", 3, "one", true}.identity()),
              (MCPMarketChoice{"remote", 3, "two", false}.identity()));
}

TEST(MarketRecords, fieldIdentityIsItsKeyNotItsLabel) {
    const auto field = MCPMarketField::decode(json::parse(kField));
    EXPECT_EQ(field.identity(), "token");
    EXPECT_EQ(field.label, "Token");
}

TEST(MarketRecords, decodesEveryRecordAndIgnoresUnknownKeys) {
    // Unknown keys are placed both inside an entry and at the top level, to show that neither
    // level rejects them.
    const auto page = MCPMarket::decodePage("{\"servers\":[" + entry(R"(,"extra":{"deep":[1]})") +
                                            R"(],"nextCursor":"c2","stale":true,"more":1})");
    ASSERT_EQ(page.servers.size(), 1u);
    EXPECT_EQ(page.servers[0].identity(), "a/b");
    EXPECT_EQ(page.servers[0].recordDigest, "h");
    ASSERT_EQ(page.servers[0].choices.size(), 1u);
    EXPECT_EQ(page.servers[0].choices[0].identity(), "remote:0");
    EXPECT_EQ(page.nextCursor, "c2");
    EXPECT_TRUE(page.stale);

    const auto installed = MCPMarket::decodeInstallations("[" + installation() + "]");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].identity(), "i1");
    EXPECT_TRUE(installed[0].isInstalled());
    ASSERT_EQ(installed[0].fields.size(), 1u);
    EXPECT_TRUE(installed[0].fields[0].secret);

    const auto added =
        MCPMarket::decodeAdded(R"({"installation":)" + installation("[]") + R"(,"needsConfiguration":false})");
    EXPECT_TRUE(added.installation.fields.empty());
    EXPECT_FALSE(added.needsConfiguration);
}

TEST(MarketRecords, pageCursorAndStaleAreOptional) {
    // An absent key and an explicit null read the same: no cursor, not stale. An empty cursor
    // string is different and stays present as an empty value.
    const struct {
        std::string tail;
        std::optional<std::string> cursor;
        bool stale;
    } cases[] = {
        {"", std::nullopt, false},
        {R"(,"nextCursor":null,"stale":null)", std::nullopt, false},
        {R"(,"nextCursor":"","stale":false)", std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        const auto page = MCPMarket::decodePage(R"({"servers":[])" + c.tail + "}");
        EXPECT_EQ(page.nextCursor, c.cursor);
        EXPECT_EQ(page.stale, c.stale);
    }
}

TEST(MarketRecords, anyBadRecordFailsTheWholeReply) {
    // Placed in front of the broken record in the first two cases, to show that a valid entry does
    // not rescue the page.
    const std::string good = entry();
    // Types are matched strictly, without conversion. The index 1.0 is refused although it is a
    // whole number, and 9223372036854775808 is one more than the largest signed 64-bit value. Text
    // after the closing brace also fails, so a reply must be exactly one JSON value.
    const struct {
        const char* what;
        std::string page;
    } pages[] = {
        {"entry without recordDigest",
         R"({"servers":[)" + good +
             R"(,{"id":"x","name":"x","title":"x","version":"1","description":"d","choices":[]}]})"},
        {"index as a string", "{\"servers\":[" + good + "," +
                                  entry("", R"([{"kind":"remote","index":"0","label":"l","supported":true}])") + "]}"},
        {"index as a float",
         "{\"servers\":[" + entry("", R"([{"kind":"remote","index":1.0,"label":"l","supported":true}])") + "]}"},
        {"index beyond 64 bits",
         "{\"servers\":[" +
             entry("", R"([{"kind":"remote","index":9223372036854775808,"label":"l","supported":true}])") + "]}"},
        {"supported as a number",
         "{\"servers\":[" + entry("", R"([{"kind":"remote","index":0,"label":"l","supported":1}])") + "]}"},
        {"null title",
         R"({"servers":[{"id":"x","name":"x","title":null,"version":"1","description":"d","recordDigest":"h","choices":[]}]})"},
        {"choices missing",
         R"({"servers":[{"id":"x","name":"x","title":"t","version":"1","description":"d","recordDigest":"h"}]})"},
        {"servers missing", R"({"nextCursor":"x"})"},
        {"servers an object", R"({"servers":{}})"},
        {"cursor a number", R"({"servers":[],"nextCursor":3})"},
        {"stale a string", R"({"servers":[],"stale":"yes"})"},
        {"page an array", "[]"},
        {"not JSON", "{\"servers\":["},
        {"trailing text", R"({"servers":[]} x)"},
    };
    for (const auto& c : pages) {
        // Names the case in a failure report, since the assertion below is the same line for the
        // whole table.
        SCOPED_TRACE(c.what);
        EXPECT_THROW(MCPMarket::decodePage(c.page), json::JsonError);
    }
}

TEST(MarketRecords, installationNeedsItsFieldsKeyAndEveryFieldKey) {
    // An empty list of fields is valid; only a missing one is not, as the first case below shows.
    EXPECT_NO_THROW(MCPMarket::decodeInstallations("[" + installation("[]") + "]"));
    // In order: no fields key, a field without its default, "required" as text, "enabled" as a
    // number, and two replies whose top level is not an array.
    const std::string cases[] = {
        R"([{"id":"i1","title":"T","version":"1","name":"n","enabled":true,"status":"installed"}])",
        "[" + installation(R"([{"key":"k","label":"l","description":"d","required":true,"secret":false}])") + "]",
        "[" +
            installation(
                R"([{"key":"k","label":"l","description":"d","required":"yes","secret":false,"default":""}])") +
            "]",
        R"([{"id":"i1","title":"T","version":"1","name":"n","enabled":1,"status":"installed","fields":[]}])",
        "{}",
        "null",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_THROW(MCPMarket::decodeInstallations(c), json::JsonError);
    }
}

// The caller gets entry and choice as plain members, so they are required even when "available" is
// false. The third reply has both and fails because "available" itself is missing.
TEST(MarketRecords, updateNeedsEntryAndChoiceEvenWhenNothingIsAvailable) {
    EXPECT_THROW(MCPMarket::decodeUpdate(R"({"available":false})"), json::JsonError);
    EXPECT_THROW(MCPMarket::decodeUpdate(R"({"available":false,"entry":)" + entry() + "}"), json::JsonError);
    EXPECT_THROW(MCPMarket::decodeUpdate(R"({"entry":)" + entry() + R"(,"choice":)" + kChoice + "}"), json::JsonError);
    const auto update =
        MCPMarket::decodeUpdate(R"({"available":false,"entry":)" + entry() + R"(,"choice":)" + kChoice + "}");
    EXPECT_FALSE(update.available);
    EXPECT_EQ(update.choice.identity(), "remote:0");
}

// The decoder neither merges nor rejects fields that share a key. Both are kept in reply order,
// which code that picks the first one depends on.
TEST(MarketRecords, repeatedFieldKeysDecodeAndStayInOrder) {
    const auto installed = MCPMarket::decodeInstallations(
        "[" +
        installation(
            std::string("[") + kField + "," +
            R"({"key":"token","label":"Again","description":"","required":false,"secret":false,"default":"x"})" + "]") +
        "]");
    ASSERT_EQ(installed[0].fields.size(), 2u);
    EXPECT_EQ(installed[0].fields[1].label, "Again");
}

}  // namespace
}  // namespace vessik
