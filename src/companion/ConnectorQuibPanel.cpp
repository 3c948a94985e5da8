#include "companion/ConnectorQuibPanel.h"

#include <chrono>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QMoveEvent>
#include <QWindow>

#include <xcb/xcb.h>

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
    show();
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

bool x11CompositorRunning() {
    // Asked on every tick of the floating companion: the server is asked at most once a second.
    static std::chrono::steady_clock::time_point askedAt;
    static bool answer = false;
    static bool asked = false;
    auto now = std::chrono::steady_clock::now();
    if (asked && now - askedAt < std::chrono::seconds(1)) return answer;
    xcb_connection_t* connection = x11Connection();
    if (!connection) return false;
    int screen = 0;
    if (QByteArray display = qgetenv("DISPLAY"); !display.isEmpty()) {
        int dot = display.lastIndexOf('.');
        int colon = display.lastIndexOf(':');
        if (dot > colon) screen = display.mid(dot + 1).toInt();
    }
    static int cachedScreen = -1;
    static xcb_atom_t selection = XCB_ATOM_NONE;
    if (screen != cachedScreen || selection == XCB_ATOM_NONE) {
        selection = atom(connection, "_NET_WM_CM_S" + std::to_string(screen));
        cachedScreen = screen;
    }
    if (selection == XCB_ATOM_NONE) return false;
    auto cookie = xcb_get_selection_owner(connection, selection);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    if (!reply) return false;
    answer = reply->owner != XCB_NONE;
    free(reply);
    asked = true;
    askedAt = now;
    return answer;
}

}  // namespace vessik
