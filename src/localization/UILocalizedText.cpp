#include "localization/UILocalizedText.h"

#include <QEvent>

#include "localization/UILocalized.h"

namespace vessik {

UILocalizedText::UILocalizedText(const QString& source, QWidget* parent) : QLabel(parent) {
    // The text is already localized; it must reach the screen as it is.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    if (!source.isEmpty()) m_sources = {source};
    render();
}

void UILocalizedText::setSource(const QString& source) {
    setSources(source.isEmpty() ? QStringList{} : QStringList{source});
}

void UILocalizedText::setSources(const QStringList& sources) {
    // The same text again leaves the label alone, with the user's selection in it.
    if (sources == m_sources) return;
    m_sources = sources;
    render();
}

void UILocalizedText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) render();
    QLabel::changeEvent(event);
}

void UILocalizedText::render() {
    const UILocale locale = uiLocaleOf(this->locale());
    QStringList parts;
    for (const QString& source : m_sources) parts << UILocalized(source, locale);
    QLabel::setText(parts.join(locale.isEnglish() ? QStringLiteral(" ") : QString()));
}

}  // namespace vessik
