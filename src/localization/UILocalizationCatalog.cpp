/*
 * Translates Chinese source texts into English with a key-to-value table. The constructor turns
 * each key holding "{n}" placeholders into a template and sorts the templates, and after that
 * neither the table nor the templates change. A lookup of a plain text tries the exact entry, then
 * the cached results, then the templates in order, where a matching expression captures the
 * variable parts and moves them into the English value. A UIText skips cache and templates: its
 * source is looked up whole and then filled. Two mutexes guard the compiled expressions and the
 * cached results; they are never held together, so there is no lock order to keep.
 */
#include "localization/UILocalizationCatalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "common/PrivateFile.h"
#include "common/StrictJson.h"
#include "common/Unicode.h"

namespace vessik {

namespace {

// One placeholder as a half-open range from "{" to just past "}": in "a{10}b" begin is 1 and end
// is 5.
struct Placeholder {
    std::size_t begin = 0;  // byte offsets into the text
    std::size_t end = 0;
    std::optional<int64_t> number;  // none when the digits do not fit
};

// "{digits}" placeholders, left to right, not overlapping.
std::vector<Placeholder> placeholders(const std::string& text) {
    std::vector<Placeholder> found;
    std::size_t at = 0;
    while ((at = text.find('{', at)) != std::string::npos) {
        std::size_t digits = at + 1;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // Rejects "{}", "{x}" and an unclosed "{1". Moving on by a single byte lets a later brace
        // still count: "{{0}" fails at 0 and is found at 1.
        if (digits == at + 1 || digits >= text.size() || text[digits] != '}') {
            ++at;
            continue;
        }
        Placeholder placeholder{at, digits + 1, int64_t{0}};
        for (std::size_t i = at + 1; i < digits; ++i) {
            const int64_t digit = text[i] - '0';
            // Tests before multiplying, as signed overflow is undefined. With 922337203685477580
            // read so far, a next digit 7 still fits and an 8 leaves the number empty.
            if (*placeholder.number > (std::numeric_limits<int64_t>::max() - digit) / 10) {
                placeholder.number.reset();
                break;
            }
            placeholder.number = *placeholder.number * 10 + digit;
        }
        found.push_back(placeholder);
        at = digits + 1;
    }
    return found;
}

// Follows symbolic links and accepts a directory too; a failing stat of whatever cause counts as
// absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

UILocalizationCatalog::UILocalizationCatalog(std::unordered_map<std::string, std::string> translations)
    : m_translations(std::move(translations)) {
    for (const auto& [key, value] : m_translations) {
        const auto found = placeholders(key);
        if (found.empty()) continue;
        // The literal text before the first and after the last placeholder, for a cheap test ahead
        // of the expression: "已选 {0} 项" gives "已选 " and " 项".
        Template entry{key, value, key.substr(0, found.front().begin), key.substr(found.back().end), {}, 0};
        int64_t placeholderLength = 0;
        bool fits = true;
        for (const auto& placeholder : found) {
            // Indexes keep the order of the placeholders in the key, repeats included, so entry i
            // belongs to capture group i + 1.
            if (!placeholder.number) fits = false;
            else entry.indexes.push_back(*placeholder.number);
            placeholderLength += static_cast<int64_t>(placeholder.end - placeholder.begin);  // ASCII only
        }
        // A placeholder number beyond 64 bits makes the key no template; it still matches exactly.
        if (!fits) continue;
        // Placeholders are ASCII, so their byte count equals their UTF-16 count: "已选 {0} 项" has 8
        // units, less 3 for "{0}", which gives 5.
        entry.specificity = static_cast<int64_t>(unicode::utf16Length(key)) - placeholderLength;
        m_templates.push_back(std::move(entry));
    }
    // UTF-8 byte order is code point order, so plain string comparison breaks ties correctly.
    std::sort(m_templates.begin(), m_templates.end(), [](const Template& a, const Template& b) {
        // More literal text goes first, so "已选 {0} 项" is tried before the broader "{0} 项", which
        // would match the same texts.
        if (a.specificity != b.specificity) return a.specificity > b.specificity;
        return a.key < b.key;
    });
}

std::unordered_map<std::string, std::string> UILocalizationCatalog::loadTable(
    const std::optional<std::string>& resourceFolder) {
    if (!resourceFolder) return {};
    std::string path = *resourceFolder + "/ui-copy-en.json";
    // The second place is used only when nothing exists at the first; a first table that exists
    // but cannot be used gives an empty table, not a second try.
    if (!exists(path)) path = *resourceFolder + "/Localization/ui-copy-en.json";
    const auto bytes = readRegularFile(path, kMaximumTableBytes);
    if (!bytes) return {};
    std::unordered_map<std::string, std::string> table;
    try {
        const auto object = json::parseObject(*bytes);
        for (const auto& [key, value] : object.items()) {
            // One value that is not a string discards the whole table, so a partly loaded one is
            // never returned.
            if (!value.is_string()) return {};
            table.emplace(key, value.get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return table;
}

std::string UILocalizationCatalog::localized(const std::string& source, const UILocale& locale) const {
    if (!locale.isEnglish()) return source;
    // An exact entry wins over templates and needs no lock, since the table is const.
    if (const auto exact = m_translations.find(source); exact != m_translations.end()) return exact->second;
    {
        const std::lock_guard lock(m_cacheLock);
        if (const auto cached = m_cache.find(source); cached != m_cache.end()) return cached->second;
    }
    for (const auto& entry : m_templates) {
        if (!source.starts_with(entry.prefix) || !source.ends_with(entry.suffix)) continue;
        // Prefix and suffix may overlap in a short source: "aba" starts with "ab" and ends with
        // "ba" but is shorter than the 4 bytes both need.
        if (source.size() < entry.prefix.size() + entry.suffix.size()) continue;
        auto result = applyTemplate(entry, source);
        // The expression can still refuse a source that passed the prefix and suffix test; the
        // next template then gets its turn.
        if (!result) continue;
        const std::lock_guard lock(m_cacheLock);
        // Entries may go at any time; dropping all of them keeps the bound without bookkeeping.
        if (m_cache.size() >= kCacheLimit) m_cache.clear();
        // The lock was free during matching, so another thread may have stored this source
        // already; emplace then keeps that entry, which holds the same text.
        m_cache.emplace(source, *result);
        return *result;
    }
    // Without a match the source itself is shown. This outcome is not cached, so the templates are
    // tried again next time.
    return source;
}

std::string UILocalizationCatalog::localized(const UIText& text, const UILocale& locale) const {
    // The source is a key of its own, looked up whole; the arguments are outside text and never
    // matched against a template, where a value holding the template's own words could move the
    // boundary between two of them.
    const auto exact = locale.isEnglish() ? m_translations.find(text.source) : m_translations.end();
    return filled(exact != m_translations.end() ? exact->second : text.source, text.arguments);
}

std::string UILocalizationCatalog::filled(const std::string& text, const std::vector<std::string>& arguments) {
    std::string result;
    std::size_t at = 0;
    for (const auto& placeholder : placeholders(text)) {
        // A skipped placeholder leaves "at" where it was, so its text is copied with the next
        // literal part: "{0} {2}" with the single argument "a" becomes "a {2}".
        if (!placeholder.number || *placeholder.number < 0 ||
            static_cast<uint64_t>(*placeholder.number) >= arguments.size())
            continue;
        result += text.substr(at, placeholder.begin - at);
        result += arguments[static_cast<std::size_t>(*placeholder.number)];
        at = placeholder.end;
    }
    result += text.substr(at);
    return result;
}

std::string UIText::text() const { return UILocalizationCatalog::filled(source, arguments); }

// Compiles the key's expression on first use and returns a copy, so the caller matches without
// holding the lock.
QRegularExpression UILocalizationCatalog::pattern(const Template& entry) const {
    const std::lock_guard lock(m_lock);
    if (const auto found = m_expressions.find(entry.key); found != m_expressions.end()) return found->second;
    QString text = "^";
    std::size_t at = 0;
    const auto found = placeholders(entry.key);
    for (const auto& placeholder : found) {
        // Escaped, so that punctuation in the key stands for itself and not for expression syntax.
        text += QRegularExpression::escape(QString::fromStdString(entry.key.substr(at, placeholder.begin - at)));
        // Also takes line breaks, and as little as possible: "{0}:{1}" on "a:b:c" captures "a" and
        // "b:c".
        text += R"(([\s\S]*?))";
        at = placeholder.end;
    }
    text += QRegularExpression::escape(QString::fromStdString(entry.key.substr(at)));
    // The end of the whole text: "$" would also match before a final line break and drop it.
    text += R"(\z)";
    QRegularExpression expression(text);
    expression.optimize();  // compile now, under the lock, so matching threads only read it
    m_expressions.emplace(entry.key, expression);
    return expression;
}

std::optional<std::string> UILocalizationCatalog::applyTemplate(const Template& entry,
                                                                const std::string& source) const {
    const QRegularExpression expression = pattern(entry);
    const auto match = expression.match(QString::fromStdString(source));
    if (!match.hasMatch()) return std::nullopt;

    std::map<int64_t, QString> captured;
    for (std::size_t i = 0; i < entry.indexes.size(); ++i) {
        const QString text = match.captured(static_cast<int>(i + 1));
        const auto [slot, inserted] = captured.emplace(entry.indexes[i], text);
        // A number used twice in the key must capture equal texts: "{0}-{0}" accepts "a-a" and
        // refuses "a-b".
        if (!inserted && slot->second != text) return std::nullopt;
    }

    // Built left to right from the value, so inserted texts are never looked at again.
    std::string result;
    std::size_t at = 0;
    for (const auto& placeholder : placeholders(entry.value)) {
        result += entry.value.substr(at, placeholder.begin - at);
        const auto text = placeholder.number ? captured.find(*placeholder.number) : captured.end();
        // A placeholder of the value that has no counterpart in the key stays as written.
        if (text != captured.end()) result += text->second.toStdString();
        else result += entry.value.substr(placeholder.begin, placeholder.end - placeholder.begin);
        at = placeholder.end;
    }
    result += entry.value.substr(at);
    return result;
}

std::size_t UILocalizationCatalog::cachedCount() const {
    const std::lock_guard lock(m_cacheLock);
    return m_cache.size();
}

// Counts the templates whose expression was needed so far, as they are compiled on demand.
std::size_t UILocalizationCatalog::compiledCount() const {
    const std::lock_guard lock(m_lock);
    return m_expressions.size();
}

}  // namespace vessik
