/*
 * Connects callers to the shared catalog, converting between QString and UTF-8 strings. A locale
 * that is passed in decides the language; the stored choice is read only when there is none.
 */
#include "localization/UILocalized.h"

#include "localization/UILanguageChoice.h"
#include "localization/UILocalizationCatalog.h"

namespace vessik {

std::string UILocalized(const std::string& source, const std::optional<UILocale>& locale) {
    return UILocalizationCatalog::shared().localized(source, locale ? *locale : UILanguageChoice::currentLocale());
}

QString UILocalized(const QString& source, const std::optional<UILocale>& locale) {
    return QString::fromStdString(UILocalized(source.toStdString(), locale));
}

QString UILocalized(const UIText& text, const std::optional<UILocale>& locale) {
    return QString::fromStdString(
        UILocalizationCatalog::shared().localized(text, locale ? *locale : UILanguageChoice::currentLocale()));
}

UILocale uiLocaleOf(const QLocale& locale) {
    // An empty identifier has no language code, so the catalog returns the source.
    if (locale.language() == QLocale::AnyLanguage) return {""};
    if (locale.language() == QLocale::C) return {"C"};
    QString identifier = QLocale::languageToCode(locale.language());
    // English with the United Kingdom gives "en_GB", whose language code is the "en" before the
    // underscore.
    if (locale.territory() != QLocale::AnyTerritory) identifier += "_" + QLocale::territoryToCode(locale.territory());
    return {identifier.toStdString()};
}

}  // namespace vessik
