#pragma once

#include <optional>
#include <string>

#include <QLocale>
#include <QString>

#include "localization/UILocale.h"
#include "localization/UILocalizationCatalog.h"

// Code-built texts: the shared catalog's text for `source` under `locale`, or under the stored
// interface-language choice when no locale is given. Callable from any thread.
namespace vessik {

std::string UILocalized(const std::string& source, const std::optional<UILocale>& locale = std::nullopt);
QString UILocalized(const QString& source, const std::optional<UILocale>& locale = std::nullopt);
// A text with placeholders: its source translated as one whole, then filled with its arguments.
QString UILocalized(const UIText& text, const std::optional<UILocale>& locale = std::nullopt);

// The locale a widget carries, as the catalog reads it (only its language code matters).
UILocale uiLocaleOf(const QLocale& locale);

}  // namespace vessik
