#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/UILocale.h"

// The user's interface-language preference and the rules that turn it into a language and a locale.
namespace vessik {

class UILanguageChoice {
public:
    enum Value { system, simplifiedChinese, english };

    static constexpr const char* kPreferenceKey = "Vessik.uiLanguage";
    static constexpr const char* kChanged = "Vessik.uiLanguage.changed";

    constexpr UILanguageChoice(Value value) : m_value(value) {}  // NOLINT: an enumeration's case
    constexpr operator Value() const { return m_value; }         // NOLINT

    // The three choices in the order the picker lists them.
    static const std::vector<UILanguageChoice>& allCases();
    // None for a raw value other than "system", "zh-Hans" and "en".
    static std::optional<UILanguageChoice> fromRawValue(std::string_view raw);

    const char* rawValue() const;
    const char* title() const;

    // Always `simplifiedChinese` or `english`.
    static UILanguageChoice effective(const std::optional<std::string>& stored,
                                      const std::vector<std::string>& preferred);
    static UILocale locale(const std::optional<std::string>& stored, const std::vector<std::string>& preferred,
                           const std::optional<std::string>& region);
    static UILocale locale(const std::optional<std::string>& stored);
    // The stored choice, the system's languages and region, read again on every call.
    static UILocale currentLocale();

    // The system's preferred languages, most preferred first, and its region code.
    static std::vector<std::string> systemPreferredLanguages();
    static std::optional<std::string> systemRegion();

private:
    Value m_value;
};

}  // namespace vessik
