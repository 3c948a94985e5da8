#include "companion/QuibCompositor.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace vessik::QuibCompositor {

namespace {

template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_connection_t* x11Connection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The screen named by the display the connection was opened on ("host:display.screen").
int displayScreen() {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) return 0;
    std::free(host);
    return screen;
}

bool selectionOwned(xcb_connection_t* connection, const std::string& name) {
    const auto atomCookie = xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str());
    XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    // The atom only exists once some compositor has claimed it on this server.
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace

bool running() {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return false;
    return selectionOwned(connection, "_NET_WM_CM_S" + std::to_string(displayScreen()));
}

bool runningAtMostSecondOld() {
    static std::chrono::steady_clock::time_point askedAt;
    static bool asked = false;
    static bool answer = false;
    const auto now = std::chrono::steady_clock::now();
    if (asked && now - askedAt < std::chrono::seconds(1)) return answer;
    answer = running();
    asked = true;
    askedAt = now;
    return answer;
}

}  // namespace vessik::QuibCompositor
