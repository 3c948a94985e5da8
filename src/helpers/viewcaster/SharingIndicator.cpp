#include "helpers/viewcaster/SharingIndicator.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "helpers/viewcaster/ViewcasterText.h"

namespace vessik {

namespace {

// A small monitor glyph, for themes without a display icon.
QIcon displayIcon() {
    QIcon themed = QIcon::fromTheme("video-display");
    if (!themed.isNull()) return themed;
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 3));
    painter.drawRoundedRect(QRectF(3, 5, 26, 17), 2, 2);
    painter.drawLine(QPointF(16, 22), QPointF(16, 27));
    painter.drawLine(QPointF(10, 28), QPointF(22, 28));
    return QIcon(pixmap);
}

// Closing the window is the same as choosing stop: the sharing must not outlive its sign.
class IndicatorWindow : public QWidget {
public:
    explicit IndicatorWindow(std::function<void()> onClose)
        : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint), m_onClose(std::move(onClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (m_onClose) m_onClose();
    }

private:
    std::function<void()> m_onClose;
};

}  // namespace

SharingIndicator::SharingIndicator(std::function<void()> onStop, QRect mainDisplay) : m_onStop(std::move(onStop)) {
    const QString sharing = QString::fromStdString(ViewcasterText::localized(kSharingText));
    const QString stopText = QString::fromStdString(ViewcasterText::localized(kStopText));
    auto stop = [this] {
        if (m_onStop) m_onStop();
    };

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_menu = std::make_unique<QMenu>();
        QAction* title = m_menu->addAction(sharing);
        title->setEnabled(false);
        m_menu->addSeparator();
        QObject::connect(m_menu->addAction(stopText), &QAction::triggered, stop);
        m_tray = std::make_unique<QSystemTrayIcon>(displayIcon());
        m_tray->setToolTip(sharing);
        m_tray->setContextMenu(m_menu.get());
        m_tray->show();
        return;
    }

    auto window = std::make_unique<IndicatorWindow>(stop);
    window->setWindowTitle(sharing);
    window->setAccessibleName(sharing);
    window->setToolTip(sharing);
    auto* layout = new QHBoxLayout(window.get());
    auto* icon = new QLabel(window.get());
    icon->setPixmap(displayIcon().pixmap(20, 20));
    layout->addWidget(icon);
    auto* label = new QLabel(sharing, window.get());
    label->setAccessibleName(sharing);
    layout->addWidget(label);
    auto* button = new QPushButton(stopText, window.get());
    QObject::connect(button, &QPushButton::clicked, stop);
    layout->addWidget(button);
    window->adjustSize();
    QRect area = mainDisplay;
    if (area.isEmpty()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    }
    if (!area.isEmpty()) window->move(area.right() - window->width() - 8, area.top() + 8);
    window->show();
    window->raise();
    m_window = std::move(window);
}

SharingIndicator::~SharingIndicator() {
    if (m_tray) m_tray->hide();
    if (m_window) m_window->hide();
}

}  // namespace vessik
