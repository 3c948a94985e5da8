/*
 * Drives the companion's X11 window from Qt. The pointer region lives in m_inputRegion and reaches
 * the X server only once a native window exists, so it can be set at any time and is applied again
 * on each show. Showing first sets the window manager's states, then the region, then maps the
 * window. Moves and pointer crossings are passed on through the two optional callbacks.
 */
#include "companion/ConnectorQuibPanel.h"

#include <span>
#include <vector>

#include <QtMath>
#include <QMoveEvent>
#include <QWindow>

#include "localization/UICatalogTranslator.h"
#include "platform/x11/ApplicationConnection.h"
#include "platform/x11/AtomCache.h"
#include "platform/x11/Ewmh.h"
#include "platform/x11/InputShape.h"

namespace vessik {

ConnectorQuibPanel::ConnectorQuibPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::NoDropShadowWindowHint) {
    setObjectName("connector.quibFloatingPanel");
    // Window lists and assistive tools read the title: it follows the interface language.
    setWindowTitle(UICatalogTranslator::key(kTitle));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
}

void ConnectorQuibPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) setWindowTitle(UICatalogTranslator::key(kTitle));
    QWidget::changeEvent(event);
}

void ConnectorQuibPanel::orderFront() {
    if (isVisible()) return;
    // Asking for winId() in here creates the native window, which applyInputRegion() needs in
    // order to do anything; both come before show() so that the window first appears with its
    // states and shape.
    applyX11States();
    applyInputRegion();
    show();
}

void ConnectorQuibPanel::setInputRegion(std::optional<QRegion> region) {
    if (region == m_inputRegion) return;
    m_inputRegion = std::move(region);
    applyInputRegion();
}

void ConnectorQuibPanel::applyInputRegion() {
    xcb_connection_t* connection = x11::applicationConnection();
    // Without a native window the region is only remembered; orderFront() applies it later.
    if (!connection || !testAttribute(Qt::WA_WState_Created)) return;
    const auto window = static_cast<xcb_window_t>(winId());
    // None and an empty region differ: none resets the shape, an empty region sends an empty list.
    if (!m_inputRegion) {
        x11::setInputShape(connection, window, std::nullopt);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    std::vector<xcb_rectangle_t> rectangles;
    for (const QRect& rect : *m_inputRegion) {
        // Qt's logical pixels become device pixels, rounded outward so that no edge is cut. At
        // ratio 1.5, x 1 and width 3 cover 1.5 to 6, which gives device pixels 1 to 5, width 5.
        const QRect device(QPoint(qFloor(rect.x() * ratio), qFloor(rect.y() * ratio)),
                           QPoint(qCeil((rect.right() + 1) * ratio) - 1, qCeil((rect.bottom() + 1) * ratio) - 1));
        rectangles.push_back({static_cast<int16_t>(device.x()), static_cast<int16_t>(device.y()),
                              static_cast<uint16_t>(device.width()), static_cast<uint16_t>(device.height())});
    }
    x11::setInputShape(connection, window, std::span<const xcb_rectangle_t>(rectangles));
}

void ConnectorQuibPanel::orderOut() { hide(); }

void ConnectorQuibPanel::applyX11States() {
    xcb_connection_t* connection = x11::applicationConnection();
    if (!connection) return;
    // Qt adds "above" from the window flags and keeps what is already there.
    x11::setInitialStates(connection, x11::AtomCache(connection), static_cast<xcb_window_t>(winId()),
                          {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_SKIP_PAGER"},
                          x11::kAllDesktops);
}

void ConnectorQuibPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // An empty std::function throws when called, hence the test.
    if (moved) moved();
}

void ConnectorQuibPanel::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (hovered) hovered(true);
}

void ConnectorQuibPanel::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (hovered) hovered(false);
}

}  // namespace vessik
