#include "companion/ConnectorQuibPanel.h"

#include <string>
#include <vector>

#include <QGuiApplication>
#include <QtMath>
#include <QMoveEvent>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace vessik {

namespace {

xcb_connection_t* x11Connection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    xcb_atom_t value = reply->atom;
    free(reply);
    return value;
}

}  // namespace

ConnectorQuibPanel::ConnectorQuibPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::NoDropShadowWindowHint) {
    setObjectName("connector.quibFloatingPanel");
    setWindowTitle(QStringLiteral("QUIB 桌面悬浮"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
}

void ConnectorQuibPanel::orderFront() {
    if (isVisible()) return;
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
    xcb_connection_t* connection = x11Connection();
    if (!connection || !testAttribute(Qt::WA_WState_Created)) return;
    constexpr uint8_t kInputShape = 2;  // the SHAPE extension's input kind
    const auto window = static_cast<xcb_window_t>(winId());
    if (!m_inputRegion) {
        xcb_xfixes_set_window_shape_region(connection, window, kInputShape, 0, 0, XCB_NONE);
        xcb_flush(connection);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    std::vector<xcb_rectangle_t> rectangles;
    for (const QRect& rect : *m_inputRegion) {
        const QRect device(QPoint(qFloor(rect.x() * ratio), qFloor(rect.y() * ratio)),
                           QPoint(qCeil((rect.right() + 1) * ratio) - 1, qCeil((rect.bottom() + 1) * ratio) - 1));
        rectangles.push_back({static_cast<int16_t>(device.x()), static_cast<int16_t>(device.y()),
                              static_cast<uint16_t>(device.width()), static_cast<uint16_t>(device.height())});
    }
    const xcb_xfixes_region_t region = xcb_generate_id(connection);
    xcb_xfixes_create_region(connection, region, static_cast<uint32_t>(rectangles.size()), rectangles.data());
    xcb_xfixes_set_window_shape_region(connection, window, kInputShape, 0, 0, region);
    xcb_xfixes_destroy_region(connection, region);
    xcb_flush(connection);
}

void ConnectorQuibPanel::orderOut() { hide(); }

void ConnectorQuibPanel::applyX11States() {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return;
    auto window = static_cast<xcb_window_t>(winId());
    // Qt adds "above" from the window flags and keeps what is already there.
    std::vector<xcb_atom_t> states;
    for (const char* name :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        states.push_back(atom(connection, name));
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(connection);
}

void ConnectorQuibPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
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
