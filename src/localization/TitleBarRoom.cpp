#include "localization/TitleBarRoom.h"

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

class TitleWatch : public QObject {
public:
    TitleWatch(QWidget* window, QWidget* content) : QObject(window), m_window(window), m_content(content) {
        window->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && event->type() == QEvent::WindowTitleChange) apply();
        return false;
    }

private:
    void apply() {
        if (m_content) m_content->setMinimumWidth(forTitle(shownTitle(m_window)));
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
