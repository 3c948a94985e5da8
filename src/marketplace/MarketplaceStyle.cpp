/*
 * Sets label fonts and colours from what each label already has, and looks up texts under the
 * widget's own locale.
 */
#include "marketplace/MarketplaceStyle.h"

#include <QLabel>

#include "localization/UILocalized.h"

namespace vessik::MarketplaceStyle {

QColor accent() { return QColor::fromRgbF(0.08f, 0.66f, 0.66f, 1.0f); }

void secondary(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void caption(QLabel* label) {
    // Scales the current size, so it must run once per label: 10 pt becomes 8.5, and a second call
    // would make it 7.225. The font needs a point size, as pointSizeF() is -1 for one set in
    // pixels.
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    secondary(label);
}

void headline(QLabel* label) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
}

void titleBold(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    label->setFont(font);
}

QString text(const QWidget* widget, const QString& source) { return UILocalized(source, uiLocaleOf(widget->locale())); }

QString text(const QWidget* widget, const UIText& source) { return UILocalized(source, uiLocaleOf(widget->locale())); }

}  // namespace vessik::MarketplaceStyle
