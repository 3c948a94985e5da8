#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QRegularExpression>

#include "localization/UILocale.h"

// The English text table: Chinese source texts (or templates with numbered placeholders such as
// "{0}") to their English texts. One shared catalog per run, loaded from "ui-copy-en.json".
namespace vessik {

// A text the catalog translates as one whole: its source, a Chinese text or a template with
// numbered placeholders, and the values that fill those placeholders after translation.
struct UIText {
    std::string source;
    std::vector<std::string> arguments;

    // The source filled in: the text in the source language.
    std::string text() const;
    bool operator==(const UIText&) const = default;
};

class UILocalizationCatalog {
public:
    struct Template {
        std::string key;
        std::string value;
        std::string prefix;
        std::string suffix;
        std::vector<int64_t> indexes;
        int64_t specificity = 0;  // literal UTF-16 code units of the key
    };

    static constexpr std::size_t kCacheLimit = 512;
    static constexpr std::size_t kMaximumTableBytes = 16 << 20;

    explicit UILocalizationCatalog(std::unordered_map<std::string, std::string> translations);

    // Built on first use, once per run, from the running bundle's resources (vessik_localization).
    static UILocalizationCatalog& shared();
    static void prewarm();

    // The table "ui-copy-en.json" at the root of `resourceFolder`, else in its folder
    // "Localization"; an empty table when neither is a readable JSON object of strings.
    static std::unordered_map<std::string, std::string> loadTable(const std::optional<std::string>& resourceFolder);

    // English for an English locale, else the source itself.
    std::string localized(const std::string& source, const UILocale& locale) const;

    // `text` translated as a whole, by its source's own entry (no template stands in for it),
    // then filled with its arguments.
    std::string localized(const UIText& text, const UILocale& locale) const;

    // Each "{n}" in `text` with n below the number of `arguments` replaced by that argument, left
    // to right; inserted arguments are never scanned again, other placeholders stay as written.
    static std::string filled(const std::string& text, const std::vector<std::string>& arguments);

    const std::vector<Template>& templates() const { return m_templates; }
    std::size_t cachedCount() const;
    std::size_t compiledCount() const;

private:
    std::optional<std::string> applyTemplate(const Template& entry, const std::string& source) const;
    QRegularExpression pattern(const Template& entry) const;

    const std::unordered_map<std::string, std::string> m_translations;
    std::vector<Template> m_templates;
    mutable std::mutex m_lock;
    mutable std::unordered_map<std::string, QRegularExpression> m_expressions;
    mutable std::mutex m_cacheLock;
    mutable std::unordered_map<std::string, std::string> m_cache;
};

}  // namespace vessik
