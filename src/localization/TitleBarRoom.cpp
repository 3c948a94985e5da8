#include "localization/TitleBarRoom.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

namespace vessik::TitleBarRoom {

namespace {

// Room beside the title for the frame's icon and its buttons, in title-font lines.
constexpr double kFrameButtonRoom = 7;

// What the frame writes: a window without a title of its own is named after the application.
QString shownTitle(const QWidget* window) {
    const QString title = window->windowTitle();
    return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}

// Qt's own limit for a message box line before it wraps.
constexpr int kWrapWidth = 500;

class TitleWatch : public QObject {
public:
    TitleWatch(QWidget* window, QWidget* content) : QObject(window), m_window(window), m_content(content) {
        window->installEventFilter(this);
        apply();
    }

    // Seen before the window itself lays out: a new title or a new text makes its room first.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && (event->type() == QEvent::WindowTitleChange || event->type() == QEvent::Show ||
                                    event->type() == QEvent::LayoutRequest))
            apply();
        return false;
    }

private:
    void apply() {
        if (!m_content) return;
        // A minimum width replaces the widget's own; a text wider than the title keeps its room.
        int width = forTitle(shownTitle(m_window));
        if (const auto* label = qobject_cast<const QLabel*>(m_content.data())) {
            int line = 0;
            for (const QString& text : label->text().split(QLatin1Char('\n')))
                line =
                    std::max(line, static_cast<int>(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(text))));
            width = std::max(width, std::min(line, kWrapWidth));
        }
        if (m_content->minimumWidth() != width) m_content->setMinimumWidth(width);
    }

    QWidget* m_window;
    QPointer<QWidget> m_content;
};

}  // namespace

int forTitle(const QString& title) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const QFontMetricsF metrics(font);
    return static_cast<int>(std::ceil(metrics.horizontalAdvance(title) + metrics.height() * kFrameButtonRoom));
}

void keep(QWidget* window, QWidget* content) { new TitleWatch(window, content); }

void keep(QMessageBox* alert) {
    // The box's main text spans the width beside its icon; the box is made as wide as it needs.
    if (auto* text = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) keep(alert, text);
}

}  // namespace vessik::TitleBarRoom
