#include "localization/OutsideText.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMessageBox>

namespace vessik::OutsideText {

namespace {

constexpr char16_t kLeftToRightIsolate = 0x2066;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool reorders(char32_t c) {
    if (isBidiControl(c)) return true;
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN: return true;
    default: return false;
    }
}

template <class Visit>
void eachCodePoint(const QString& text, Visit visit) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            visit(c, text.mid(i, 2));
            ++i;
        } else {
            visit(c, text.mid(i, 1));
        }
    }
}

bool needsIsolation(const QString& text) {
    bool found = false;
    eachCodePoint(text, [&found](char32_t c, const QString&) { found = found || reorders(c); });
    return found;
}

}  // namespace

QString embedded(const QString& text) {
    if (!needsIsolation(text)) return text;
    return QChar(kFirstStrongIsolate) + text + QChar(kPopDirectionalIsolate);
}

QString code(const QString& text) {
    if (!needsIsolation(text)) return text;
    QString shown;
    eachCodePoint(text, [&shown](char32_t c, const QString& unit) {
        if (isBidiControl(c))
            shown += QStringLiteral("[U+%1]").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper();
        else shown += unit;
    });
    return QChar(kLeftToRightIsolate) + shown + QChar(kPopDirectionalIsolate);
}

QString title(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

void show(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void show(QAbstractButton* button, const QString& text) { button->setText(title(text)); }

void show(QAction* action, const QString& text) { action->setText(title(text)); }

void showInformative(QMessageBox* box, const QString& informative) {
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informative);
    // The box makes its informative label on first use, as automatic text with links opened.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

}  // namespace vessik::OutsideText
