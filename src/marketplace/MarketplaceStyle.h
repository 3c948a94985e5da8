#pragma once

#include <QColor>
#include <QString>

#include "localization/UILocalizationCatalog.h"

class QLabel;
class QWidget;

// What the marketplace sheets share: the accent, text styles and the lookup of their fixed texts.
namespace vessik::MarketplaceStyle {

QColor accent();  // sRGB 0.08, 0.66, 0.66
void secondary(QLabel* label);
void caption(QLabel* label);
void headline(QLabel* label);
void titleBold(QLabel* label);

// A fixed Chinese text under the widget's locale: English from the shared table when that
// locale is English and the table has it, else the text as written.
QString text(const QWidget* widget, const QString& source);
inline QString text(const QWidget* widget, const char* source) { return text(widget, QString::fromUtf8(source)); }
// A text with placeholders the same way: translated as a whole, then filled.
QString text(const QWidget* widget, const UIText& source);

}  // namespace vessik::MarketplaceStyle
