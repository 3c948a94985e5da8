#include "localization/FittedText.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QTextLayout>

namespace vessik {

namespace {

// A label never asks for less than this, nor, unless its text is shorter, for more.
constexpr int kMinimumCharacters = 4;
constexpr int kPreferredCharacters = 40;
// The label's own layout may be a pixel or two taller than the lines it holds.
constexpr int kSlack = 2;

// The room a line of text really takes. Latin glyphs advance by fractions of a pixel, and the
// rounded width that QFontMetrics gives may be a little less than the line drawn, which the
// elision then counts as too small.
int fullWidth(const QFont& font, const QString& text) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

}  // namespace

FittedText::FittedText(int maximumLines, QWidget* parent) : QLabel(parent), m_maximumLines(std::max(1, maximumLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, m_maximumLines > 1 ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    if (m_maximumLines > 1) {
        QSizePolicy policy = sizePolicy();
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

void FittedText::setFullText(const QString& text) {
    m_full = text;
    updateGeometry();
    refit();
}

QStringList FittedText::fitted(int width) const {
    const QFontMetrics metrics = fontMetrics();
    width = std::max(width, 1);
    // Line breaks in the text count as spaces: the shape of the label is ours, not the text's.
    QString text = m_full;
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (m_maximumLines == 1) return {metrics.elidedText(text, Qt::ElideRight, width)};

    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (lines.size() + 1 == m_maximumLines) {
            // The last line shown takes the rest of the text, cut to fit.
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (lines.isEmpty()) lines << QString();
    return lines;
}

void FittedText::refit() {
    const QString shown = fitted(contentsRect().width()).join(QLatin1Char('\n'));
    if (shown != QLabel::text()) QLabel::setText(shown);
}

QSize FittedText::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int preferred = metrics.averageCharWidth() * kPreferredCharacters;
    QString line = m_full.left(kPreferredCharacters * 4);
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const int width = std::min(fullWidth(font(), line), preferred);
    const QMargins margins = contentsMargins();
    const int lines = m_maximumLines > 1 ? static_cast<int>(fitted(std::max(width, 1)).size()) : 1;
    return {std::max(width, metrics.averageCharWidth() * kMinimumCharacters) + margins.left() + margins.right(),
            metrics.lineSpacing() * lines + kSlack + margins.top() + margins.bottom()};
}

QSize FittedText::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return {metrics.averageCharWidth() * kMinimumCharacters + margins.left() + margins.right(),
            metrics.lineSpacing() + kSlack + margins.top() + margins.bottom()};
}

int FittedText::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int lines = static_cast<int>(fitted(width - margins.left() - margins.right()).size());
    return fontMetrics().lineSpacing() * lines + kSlack + margins.top() + margins.bottom();
}

void FittedText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void FittedText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        refit();
    }
}

}  // namespace vessik
