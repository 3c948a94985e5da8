/*
 * Checks three things: how UILocalizationCatalog turns Chinese source text into English, how
 * UILanguageChoice settles on a language, and whether the shipped table covers the Chinese
 * literals under src/. The catalog tests build small tables in memory, where a text is looked up
 * as an exact key first, then against templates with numbered placeholders, and otherwise comes
 * back unchanged. The shipped-table tests scan the C++ sources with a small literal scanner and
 * hold each Chinese literal against the real table. The scanner has a test of its own at the end,
 * since a literal it misses would count as covered.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "localization/UILanguageChoice.h"
#include "localization/UILocalizationCatalog.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

const UILocale kEnglish{"en"};
const UILocale kChinese{"zh-Hans"};

// The tests bind the result to a const variable, so localized() has to work on a const catalog
// even though it adds to the cache and compiles patterns.
UILocalizationCatalog catalog(std::unordered_map<std::string, std::string> table) {
    return UILocalizationCatalog(std::move(table));
}

TEST(UILocalizationCatalog, onlyAnEnglishLanguageCodeConsultsTheTable) {
    const auto table = catalog({{"连接", "Connect"}});
    struct Case {
        std::string locale;
        std::string expected;
    };
    // The language code is the part before "_" or "-", and it has to be exactly "en" in lower
    // case. "eng" is therefore no prefix match, "EN" is not folded, and "_GB" has an empty code;
    // all three get the Chinese source back.
    for (const Case& c : std::vector<Case>{{"en", "Connect"},
                                           {"en_GB", "Connect"},
                                           {"en_CN", "Connect"},
                                           {"en-US", "Connect"},
                                           {"zh-Hans", "连接"},
                                           {"zh_CN", "连接"},
                                           {"fr_FR", "连接"},
                                           {"", "连接"},
                                           {"_GB", "连接"},
                                           {"EN", "连接"},
                                           {"eng", "连接"}}) {
        EXPECT_EQ(table.localized("连接", {c.locale}), c.expected) << "locale " << c.locale;
    }
    // With neither an exact key nor a matching template, even an English locale gets the source
    // text itself, not an empty string.
    EXPECT_EQ(table.localized("没有译文", kEnglish), "没有译文");
}

TEST(UILocalizationCatalog, exactKeysWinAndKeepTheirPlaceholders) {
    // The key {0} matches any text, so it would also take both lookups below if exact keys and
    // more specific templates did not come first.
    const auto table = catalog({{"已退出（{0}）", "Exited ({0})"}, {"{0}", "any {0}"}});
    EXPECT_EQ(table.localized("已退出（{0}）", kEnglish), "Exited ({0})");
    // The text with 7 is no key itself, so the template whose literal parts fit captures "7" and
    // puts it where the English has {0}.
    EXPECT_EQ(table.localized("已退出（7）", kEnglish), "Exited (7)");
    EXPECT_EQ(table.cachedCount(), 1u);  // only the template result
}

TEST(UILocalizationCatalog, templatesFillPlaceholdersByNumber) {
    // Placeholders are matched up by number, not by position or spelling: in 甲后乙 the key {1}后{0}
    // captures 1 = 甲 and 0 = 乙, and the English may reorder or repeat them. {01} counts as 1. A
    // placeholder in the English without a capture, such as {7} or the twenty-digit one, stays as
    // written.
    const auto table = catalog({
        {"{1}后{0}", "{0} after {1}, again {0}"},
        {"{0}：{0}", "same {0}"},
        {"编号{01}", "number {1} {7} {99999999999999999999}"},
        {"{0}和{1}", "{0} and {1}"},
    });
    struct Case {
        std::string source;
        std::string expected;
    };
    // The whole text has to match. In 甲和乙和丙 the first capture stops at the first 和, and the second
    // has to take all that is left, 乙和丙. A capture may also run across a line break, which "." in
    // an ECMAScript regex would not do.
    for (const Case& c : std::vector<Case>{
             {"甲后乙", "乙 after 甲, again 乙"},
             {"甲：甲", "same 甲"},
             {"编号{0}", "number {0} {7} {99999999999999999999}"},  // inserted text is not scanned again
             {"甲和乙和丙", "甲 and 乙和丙"},                       // shortest captures, earliest first
             {"和", " and "},                                       // captures may be empty
             {"多行\n文本和尾", "多行\n文本 and 尾"},
         }) {
        EXPECT_EQ(table.localized(c.source, kEnglish), c.expected) << c.source;
    }
    // The repeated placeholder differs: this template is skipped, nothing else covers it.
    EXPECT_EQ(table.localized("甲：乙", kEnglish), "甲：乙");
}

TEST(UILocalizationCatalog, moreLiteralTextWinsAndTiesGoByKey) {
    const auto table = catalog({
        {"{0}", "anything: {0}"},
        {"端口{0}", "port {0}"},
        {"端口{0}占用", "port {0} in use"},
        {"乙{0}丙", "B {0} C"},
        {"甲{0}丙", "A {0} C"},
    });
    // templates() is in the order of matching, most literal text first. The literal units outside
    // the braces give 4 for 端口{0}占用, 2 for 端口{0}, 乙{0}丙 and 甲{0}丙, and 0 for {0}. If the bare {0}
    // came earlier, it would take every text before the others were tried.
    const auto& templates = table.templates();
    ASSERT_EQ(templates.size(), 5u);
    EXPECT_EQ(templates.front().key, "端口{0}占用");
    EXPECT_EQ(templates.front().specificity, 4);
    EXPECT_EQ(templates.back().key, "{0}");
    EXPECT_EQ(templates.back().specificity, 0);
    // 端口{0} and {0} match this text too; with 端口{0} chosen, the result would be "port 80占用".
    EXPECT_EQ(table.localized("端口80占用", kEnglish), "port 80 in use");
    EXPECT_EQ(table.localized("端口80", kEnglish), "port 80");
    // "乙" < "甲" by code point (U+4E59 < U+7532).
    EXPECT_EQ(table.localized("甲乙丙", kEnglish), "A 乙 C");
    EXPECT_EQ(table.localized("乙甲丙", kEnglish), "B 甲 C");
    // Empty text is not returned early: it matches {0} with an empty capture.
    EXPECT_EQ(table.localized("", kEnglish), "anything: ");
    EXPECT_EQ(table.localized("别的", kEnglish), "anything: 别的");
}

TEST(UILocalizationCatalog, templateFieldsCountUtf16Units) {
    const auto table = catalog({{"前😀{2}中{0}后", "x"}});
    ASSERT_EQ(table.templates().size(), 1u);
    const auto& entry = table.templates().front();
    // The prefix is the literal text before the first placeholder and the suffix the text after
    // the last one. 中 stands between two placeholders, so it is in neither and counts only towards
    // the specificity.
    EXPECT_EQ(entry.prefix, "前😀");
    EXPECT_EQ(entry.suffix, "后");
    // Indexes keep the order in which the placeholders stand in the key, so that the first capture
    // belongs to {2}. Sorting them would swap the inserted values.
    EXPECT_EQ(entry.indexes, (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(entry.specificity, 5);  // 前 + two units for the emoji + 中 + 后
}

// A UIText carries its sentence and its values apart, so the sentence is looked up by its key
// before any value goes in. Matching the finished Chinese instead would split the first case in
// the wrong place: the shortest capture for {0} is "1", and {1} would swallow "2\n备份：r".
TEST(UILocalizationCatalog, textsWithValuesAreTranslatedWholeThenFilled) {
    // The {0} key is there to show that templates play no part for a UIText: 没有译文{0} has no exact
    // key and gives 没有译文x, not "anything: 没有译文x".
    const auto table = catalog({{"请核对：{0}\n备份：{1}", "Check: {0}\nBackup: {1}"},
                                {"批准备份 {0}", "Approve {0}"},
                                {"{0}", "anything: {0}"}});
    struct Case {
        UIText text;
        std::string english;
        std::string chinese;
    };
    for (const Case& c : std::vector<Case>{
             // A value holding the sentence's own words stays in its place.
             {{"请核对：{0}\n备份：{1}", {"1\n备份：2", "r"}},
              "Check: 1\n备份：2\nBackup: r",
              "请核对：1\n备份：2\n备份：r"},
             // Inserted values are not filled or translated again.
             {{"批准备份 {0}", {"{0}{1}"}}, "Approve {0}{1}", "批准备份 {0}{1}"},
             {{"批准备份 {0}", {"批准备份 x"}}, "Approve 批准备份 x", "批准备份 批准备份 x"},
             // A placeholder without a value stays as written; a text without English stays Chinese.
             {{"批准备份 {0}", {}}, "Approve {0}", "批准备份 {0}"},
             {{"请核对：{0}\n备份：{1}", {"1"}}, "Check: 1\nBackup: {1}", "请核对：1\n备份：{1}"},
             {{"没有译文{0}", {"x"}}, "没有译文x", "没有译文x"},
         }) {
        EXPECT_EQ(table.localized(c.text, kEnglish), c.english) << c.text.source;
        EXPECT_EQ(table.localized(c.text, kChinese), c.chinese) << c.text.source;
        // text() fills the Chinese without a catalog and has to agree with what the catalog gives
        // for a Chinese locale.
        EXPECT_EQ(c.text.text(), c.chinese);
    }
}

TEST(UILocalizationCatalog, placeholderBeyondSixtyFourBitsMakesNoTemplate) {
    const auto table = catalog({{"大{99999999999999999999}", "big"}, {"小{0}", "small {0}"}});
    // Placeholder numbers are kept as int64_t, whose maximum is about 9.2e18, and twenty nines
    // exceed that. Such a key is left out of the templates, yet it still works as an exact key, as
    // the next line shows.
    ASSERT_EQ(table.templates().size(), 1u);
    EXPECT_EQ(table.localized("大{99999999999999999999}", kEnglish), "big");
    // Without a template for 大, nothing captures the "1", so the text comes back as it is.
    EXPECT_EQ(table.localized("大1", kEnglish), "大1");
    EXPECT_EQ(table.localized("小1", kEnglish), "small 1");
}

TEST(UILocalizationCatalog, cachesTemplateResultsWithinItsBound) {
    const auto table = catalog({{"第{0}次", "time {0}"}, {"固定", "fixed"}});
    // Neither an exact hit nor a text that matches nothing goes into the cache, so the count is
    // still 0 after these two lookups.
    EXPECT_EQ(table.localized("固定", kEnglish), "fixed");
    EXPECT_EQ(table.localized("不匹配", kEnglish), "不匹配");
    EXPECT_EQ(table.cachedCount(), 0u);
    EXPECT_EQ(table.compiledCount(), 0u);  // the prefix and suffix filter spared the pattern
    EXPECT_EQ(table.localized("第1次", kEnglish), "time 1");
    // The second lookup of the same text must give the same answer without a second cache entry or
    // another compiled pattern.
    EXPECT_EQ(table.localized("第1次", kEnglish), "time 1");
    EXPECT_EQ(table.cachedCount(), 1u);
    EXPECT_EQ(table.compiledCount(), 1u);
    // 2000 different texts all match one template, so each is a candidate for the cache. The count
    // may never end above kCacheLimit, and the last text still has to be right whether or not it
    // was kept.
    for (int i = 0; i < 2000; ++i) table.localized("第" + std::to_string(i) + "次", kEnglish);
    EXPECT_LE(table.cachedCount(), UILocalizationCatalog::kCacheLimit);
    EXPECT_EQ(table.localized("第1999次", kEnglish), "time 1999");
}

TEST(UILocalizationCatalog, longTextsDoNotExhaustTheStack) {
    const auto table = catalog({{"{0}和{1}", "{0} and {1}"}, {"开始{0}结束", "start {0} end"}, {"{0}", "<{0}>"}});
    // A regex engine that recurses for each character it matches, as libstdc++'s std::regex does,
    // can run out of stack on a text of 100 KiB. Matching has to manage such captures without deep
    // recursion.
    const std::string middle(100 * 1024, 'x');
    EXPECT_EQ(table.localized("开始" + middle + "结束", kEnglish), "start " + middle + " end");
    EXPECT_EQ(table.localized(middle + "和" + middle, kEnglish), middle + " and " + middle);
    std::string lines;
    // Many short lines, 80000 bytes in all, which only {0} matches; this checks that line breaks
    // do not bring the recursion back.
    for (int i = 0; i < 20000; ++i) lines += "行\n";
    EXPECT_EQ(table.localized(lines, kEnglish), "<" + lines + ">");
}

TEST(UILocalizationCatalog, concurrentUsersAgree) {
    const auto table = catalog({{"第{0}次", "time {0}"}, {"{0}和{1}", "{0} and {1}"}});
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Every thread goes through the same 50 numbers six times, so first lookups, cache hits and
    // the first use of each pattern overlap between threads. A thread only counts mismatches, and
    // the test checks the total once at the end.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::string n = std::to_string(i % 50);
                if (table.localized("第" + n + "次", kEnglish) != "time " + n) ++wrong;
                if (table.localized(n + "和" + n, kEnglish) != n + " and " + n) ++wrong;
            }
        });
    }
    // The lambdas hold references to table and wrong, so all threads must have ended before the
    // count is read and the locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(UILocalizationCatalog, loadsTheTableFromTheResourcesOrTheirLocalizationFolder) {
    test::TempDir resources;
    std::filesystem::create_directory(resources.file("Localization"));
    // At this point only the Localization folder holds a table, so it is used. Once a file of the
    // same name lies directly in the resources folder, that one wins: "Connect" instead of
    // "Connect from folder".
    resources.write("Localization/ui-copy-en.json", R"({"连接":"Connect from folder"})", 0644);
    EXPECT_EQ(UILocalizationCatalog::loadTable(resources.path()).at("连接"), "Connect from folder");
    resources.write("ui-copy-en.json", R"({"连接":"Connect","断开":"Disconnect"})", 0644);
    EXPECT_EQ(UILocalizationCatalog::loadTable(resources.path()).size(), 2u);
    EXPECT_EQ(UILocalizationCatalog::loadTable(resources.path()).at("连接"), "Connect");
    // No resources folder at all is a normal case and gives an empty table, not an exception.
    EXPECT_TRUE(UILocalizationCatalog::loadTable(std::nullopt).empty());
}

TEST(UILocalizationCatalog, anyBrokenTableIsEmpty) {
    // A table loads whole or not at all: one number or null among the values, a missing brace or
    // text after the end also drops the valid 连接 entry. With an empty table the catalog shows the
    // Chinese source.
    for (const std::string text : {R"(["连接"])", R"({"连接":"Connect","数":1})", R"({"连接":"Connect")", "",
                                   R"({"连接":null})", R"({"连接":"Connect"} trailing)"}) {
        test::TempDir resources;
        resources.write("ui-copy-en.json", text, 0644);
        EXPECT_TRUE(UILocalizationCatalog::loadTable(resources.path()).empty()) << text;
    }
    test::TempDir missing;
    EXPECT_TRUE(UILocalizationCatalog::loadTable(missing.path()).empty());
}

TEST(UILanguageChoice, effectiveLanguageFollowsTheStoredValueThenTheSystem) {
    using C = UILanguageChoice;
    struct Case {
        std::optional<std::string> stored;
        std::vector<std::string> preferred;
        C::Value expected;
    };
    // A stored "en" or "zh-Hans" decides alone. With "system", nothing, or an unknown value such
    // as "klingon" or "EN", the preferred languages decide and the earlier entry wins: en-GB
    // before zh-Hans gives English. Any zh tag, in either case and also zh-Hant, means simplified
    // Chinese; other languages and an empty list mean English.
    for (const Case& c : std::vector<Case>{
             {"en", {"zh-Hans-CN"}, C::english},
             {"zh-Hans", {"en-US"}, C::simplifiedChinese},
             {"zh-Hans", {}, C::simplifiedChinese},
             {"system", {"zh-Hant-TW", "en"}, C::simplifiedChinese},
             {std::nullopt, {"ZH_cn"}, C::simplifiedChinese},
             {"klingon", {"zh"}, C::simplifiedChinese},
             {"system", {"en-GB", "zh-Hans"}, C::english},
             {std::nullopt, {"fr-FR"}, C::english},
             {std::nullopt, {}, C::english},
             {"EN", {"zh-Hans"}, C::simplifiedChinese},
         }) {
        EXPECT_EQ(C::effective(c.stored, c.preferred), c.expected) << c.stored.value_or("<none>");
    }
}

TEST(UILanguageChoice, localeCarriesTheRegionOnlyForEnglish) {
    EXPECT_EQ(UILanguageChoice::locale("en", {"zh"}, "CN").identifier, "en_CN");
    EXPECT_EQ(UILanguageChoice::locale("en", {}, std::nullopt).identifier, "en");
    // An empty region counts as none, otherwise the identifier would end in a bare "_".
    EXPECT_EQ(UILanguageChoice::locale("en", {}, "").identifier, "en");
    EXPECT_EQ(UILanguageChoice::locale("system", {"zh-Hant"}, "TW").identifier, "zh-Hans");
    // German falls back to English, but the region stays DE, so language and region come from
    // different sources here.
    EXPECT_EQ(UILanguageChoice::locale(std::nullopt, {"de-DE"}, "DE").identifier, "en_DE");
    EXPECT_TRUE(UILanguageChoice::locale("en", {}, "GB").isEnglish());
    EXPECT_FALSE(UILocale{"zh-Hans"}.isEnglish());
}

TEST(UILanguageChoice, rawValuesAndTitles) {
    std::vector<std::string> raw;
    for (const auto choice : UILanguageChoice::allCases()) raw.emplace_back(choice.rawValue());
    // These strings are what effective() and locale() take as the stored value. After renaming
    // one, a setting saved earlier would be unknown and follow the system, as "klingon" does
    // above.
    EXPECT_EQ(raw, (std::vector<std::string>{"system", "zh-Hans", "en"}));
    EXPECT_FALSE(UILanguageChoice::fromRawValue("zh"));
    EXPECT_EQ(*UILanguageChoice::fromRawValue("en"), UILanguageChoice::english);
    EXPECT_STREQ(UILanguageChoice(UILanguageChoice::system).title(), "跟随系统");
}

// ---- the shipped table covers every Chinese text the application shows ----

// String literals of a C++ source, comments and character literals skipped, escapes resolved.
std::vector<std::string> stringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    // The loop has no step of its own: each branch has to move i past what it consumed, or the
    // scan would never end.
    for (std::size_t i = 0; i < source.size();) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (source[i] == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(source[i - 1])) &&
                   i + 1 < source.size() && std::isxdigit(static_cast<unsigned char>(source[i + 1]))) {
            ++i;  // a digit separator (786'432), not a character literal
        } else if (source[i] == '\'' || source[i] == '"') {
            const char quote = source[i];
            std::string text;
            std::size_t j = i + 1;
            // Ends with j on the closing quote, or at the end of the source if there is none; i =
            // j + 1 then ends the outer loop as well.
            for (; j < source.size() && source[j] != quote; ++j) {
                if (source[j] != '\\' || j + 1 >= source.size()) {
                    text += source[j];
                    continue;
                }
                const char escaped = source[++j];
                // \n and \t become the real characters, which the table's keys hold after JSON
                // parsing. Any other escape gives the character after the backslash, so \" becomes
                // a quote and does not end the literal.
                text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            }
            // Character literals are read the same way but dropped; reading them keeps the quote
            // in '"' from opening a string. Adjacent string literals are not joined, so each piece
            // has to be covered by the table on its own.
            if (quote == '"') literals.push_back(text);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return literals;
}

bool hasChinese(const std::string& text) {
    // U+3000..U+303F, U+4E00..U+9FFF and U+FF00..U+FFEF all start with these UTF-8 lead bytes.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto next = static_cast<unsigned char>(text[i + 1]);
        // For example, 连 is E8 BF 9E and the full-width comma is EF BC 8C, so punctuation alone
        // counts as Chinese. Going byte by byte is enough, because UTF-8 continuation bytes stay
        // below C0 and cannot pass for one of these lead bytes.
        if ((lead >= 0xE4 && lead <= 0xE9) || (lead == 0xE3 && next >= 0x80 && next <= 0x80) ||
            (lead == 0xEF && next >= 0xBC && next <= 0xBF))
            return true;
    }
    return false;
}

// Every exception to "an English user reads English", in one place.
// Literals no English user is shown translated: the language's own name, shown as written in every
// language, and the desktop's endpoint name, which the runtime shows on the phone.
const std::set<std::string> kNotUserTexts{"简体中文", "桌面 · "};
// Files whose Chinese is not checked here. assentbox's window shows its texts in Chinese only.
// viewcaster's display and control names go to the phone as they are; its matching rules hold
// words compared with other programs' names and titles, which are data; the action a confirmation
// names is joined around a value there and checked with the alert's other texts below.
const std::set<std::string> kFilesNotChecked{
    "src/helpers/accessory/assentbox/ConsentDelegate.cpp",
    "src/helpers/accessory/assentbox/ConsentResult.cpp",
    "src/helpers/accessory/assentbox/OwnerConsentRequest.cpp",
    "src/helpers/viewcaster/Viewcaster.cpp",
    "src/helpers/viewcaster/WindowAXControls.cpp",
    "src/helpers/viewcaster/WindowAXRules.cpp",
    "src/helpers/viewcaster/WindowTargets.cpp",
};

// Every Chinese string literal of the C++ sources under src/, with its file.
std::vector<std::pair<std::string, std::string>> chineseLiterals(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/src")) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".h") continue;
        // The set holds paths relative to the root, beginning with src/. A listed file that is
        // moved or renamed no longer matches and is checked like the rest.
        if (kFilesNotChecked.contains(entry.path().lexically_relative(root).string())) continue;
        std::ifstream file(entry.path());
        std::stringstream bytes;
        bytes << file.rdbuf();
        for (const auto& literal : stringLiterals(bytes.str())) {
            if (hasChinese(literal)) found.emplace_back(entry.path().lexically_relative(root).string(), literal);
        }
    }
    return found;
}

TEST(ShippedEnglishTable, coversEveryChineseSourceText) {
    test::TempDir resources;
    // Copied under the name loadTable() looks for, so that the table passes through the real
    // loader and its strict checks.
    std::filesystem::copy_file(VESSIK_UI_COPY, resources.file("ui-copy-en.json"));
    const auto table = UILocalizationCatalog::loadTable(resources.path());
    // The loader answers any fault with an empty table; stopping here keeps that from appearing as
    // a long list of missing translations.
    ASSERT_FALSE(table.empty()) << "runtime/ui-copy-en.json does not load";
    const UILocalizationCatalog shipped(table);

    // Literal pieces of templates cover the fragments that code joins around a value.
    std::vector<std::string> templateLiterals;
    for (const auto& entry : shipped.templates()) {
        // Each placeholder becomes a control character, which keeps the literal pieces apart:
        // 端口{0}占用 covers 端口 and 占用, but not 端口占用.
        templateLiterals.push_back(std::regex_replace(entry.key, std::regex(R"(\{[0-9]+\})"), "\x01"));
    }
    const auto covered = [&](const std::string& text) {
        // contains() is needed besides the comparison, because an entry whose English equals its
        // source would look untranslated.
        if (table.contains(text) || shipped.localized(text, kEnglish) != text) return true;
        for (const auto& literal : templateLiterals) {
            if (literal.find(text) != std::string::npos) return true;
        }
        return false;
    };

    std::vector<std::string> missing;
    const std::string root = VESSIK_SOURCE_DIR;
    for (const auto& [file, literal] : chineseLiterals(root)) {
        if (kNotUserTexts.contains(literal) || covered(literal)) continue;
        missing.push_back(file + ": " + literal);
    }
    // The message lambda runs only when the expectation fails, and it lists all uncovered texts at
    // once instead of stopping at the first.
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string list = "Chinese texts without English in runtime/ui-copy-en.json:\n";
        for (const auto& line : missing) list += "  " + line + "\n";
        return list;
    }();
}

// Neither language names another operating system or its programs: on this desktop they are
// not there to be found.
TEST(ShippedEnglishTable, namesNoOtherSystem) {
    // The \b marks keep short names from matching inside longer words: Dock does not match Docker,
    // nor Mac Machine. The Chinese names need no such marks.
    const std::regex otherSystem(
        R"(macOS|\bMac\b|\bDock\b|Finder|Keychain|System Preferences|Activity Monitor|menu bar|Launchpad|)"
        R"(访达|程序坞|钥匙串|活动监视器|菜单栏|系统偏好设置|启动台)");
    std::ifstream file(VESSIK_UI_COPY);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::vector<std::string> found;
    // JSON strings use the same quotes and backslashes, so the C++ scanner reads them too. It
    // returns keys and values alike, which covers both languages of the table.
    for (const auto& literal : stringLiterals(bytes.str()))
        if (std::regex_search(literal, otherSystem)) found.push_back("runtime/ui-copy-en.json: " + literal);
    // Only literals with Chinese in them come from here, and the files in kFilesNotChecked are
    // left out as in the coverage test.
    for (const auto& [source, literal] : chineseLiterals(VESSIK_SOURCE_DIR))
        if (std::regex_search(literal, otherSystem)) found.push_back(source + ": " + literal);
    EXPECT_TRUE(found.empty()) << [&] {
        std::string list;
        for (const auto& line : found) list += "  " + line + "\n";
        return list;
    }();
}

TEST(ShippedEnglishTable, literalScannerSeesThroughCommentsAndEscapes) {
    // 注释 and 块 stand in comments and must not appear, and the quote in '"' must not hide the
    // literal after it.
    const auto literals = stringLiterals("// \"注释\"\nx = \"甲\\n乙\"; /* \"块\" */ c = '\"'; y = \"丙\\\"\";");
    EXPECT_EQ(literals, (std::vector<std::string>{"甲\n乙", "丙\""}));
    // A digit separator starts no character literal that would hide the texts after it.
    EXPECT_EQ(stringLiterals("n = 786'432; m = 0xff'ff; t = \"丁\"; c = 'x';"), (std::vector<std::string>{"丁"}));
}

}  // namespace
}  // namespace vessik
