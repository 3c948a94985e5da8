#include "localization/UILanguageChoice.h"

#include <algorithm>
#include <cctype>

#include <QLocale>

#include "platform/defaults/UserDefaults.h"

namespace vessik {

const std::vector<UILanguageChoice>& UILanguageChoice::allCases() {
    static const std::vector<UILanguageChoice> cases{system, simplifiedChinese, english};
    return cases;
}

std::optional<UILanguageChoice> UILanguageChoice::fromRawValue(std::string_view raw) {
    for (const auto choice : allCases()) {
        if (raw == choice.rawValue()) return choice;
    }
    return std::nullopt;
}

const char* UILanguageChoice::rawValue() const {
    switch (m_value) {
    case system: return "system";
    case simplifiedChinese: return "zh-Hans";
    case english: return "en";
    }
    return "system";
}

const char* UILanguageChoice::title() const {
    switch (m_value) {
    case system: return "跟随系统";
    case simplifiedChinese: return "简体中文";
    case english: return "English";
    }
    return "跟随系统";
}

UILanguageChoice UILanguageChoice::effective(const std::optional<std::string>& stored,
                                             const std::vector<std::string>& preferred) {
    if (stored == "zh-Hans") return simplifiedChinese;
    if (stored == "en") return english;
    if (preferred.empty()) return english;
    std::string first = preferred.front();
    std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::tolower(c); });
    // Every Chinese variant counts, traditional ones included.
    return first.starts_with("zh") ? simplifiedChinese : english;
}

UILocale UILanguageChoice::locale(const std::optional<std::string>& stored, const std::vector<std::string>& preferred,
                                  const std::optional<std::string>& region) {
    if (effective(stored, preferred) == simplifiedChinese) return {"zh-Hans"};
    if (region && !region->empty()) return {"en_" + *region};
    return {"en"};
}

UILocale UILanguageChoice::locale(const std::optional<std::string>& stored) {
    return locale(stored, systemPreferredLanguages(), systemRegion());
}

UILocale UILanguageChoice::currentLocale() { return locale(UserDefaults::standard().string(kPreferenceKey)); }

std::vector<std::string> UILanguageChoice::systemPreferredLanguages() {
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages()) languages.push_back(language.toStdString());
    return languages;
}

std::optional<std::string> UILanguageChoice::systemRegion() {
    const QLocale system = QLocale::system();
    if (system.territory() == QLocale::AnyTerritory) return std::nullopt;
    const QString code = QLocale::territoryToCode(system.territory());
    if (code.isEmpty()) return std::nullopt;
    return code.toStdString();
}

}  // namespace vessik
