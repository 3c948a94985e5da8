#include "helpers/accessory/assentbox/WindowWitness.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vessik::assentbox {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// The 32-bit values of a property, nullopt when it is absent.
std::optional<std::vector<uint32_t>> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto reply = owned(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto values = cardinals(c, window, property);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

}  // namespace

WindowWitness::WindowWitness(xcb_connection_t* connection, xcb_window_t root) : m_connection(connection), m_root(root) {
    m_activeWindow = atom("_NET_ACTIVE_WINDOW");
    m_currentDesktop = atom("_NET_CURRENT_DESKTOP");
    m_windowDesktop = atom("_NET_WM_DESKTOP");
    m_clientList = atom("_NET_CLIENT_LIST");
    m_windowPid = atom("_NET_WM_PID");
}

xcb_atom_t WindowWitness::atom(const char* name) const {
    auto reply = owned(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

Visibility WindowWitness::observe(xcb_window_t window, bool shown) const {
    Visibility now;
    xcb_connection_t* c = m_connection;

    auto attributes = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    now.visible = shown && viewable;

    auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    now.key = focus && focus->focus == window;

    // Without a window manager that names the active window, the focus holder is the active one.
    const auto active = cardinal(c, m_root, m_activeWindow);
    now.active = active ? *active == window : now.key;

    const auto current = cardinal(c, m_root, m_currentDesktop);
    const auto desktop = cardinal(c, window, m_windowDesktop);
    now.activeSpace = viewable && (!current || !desktop || *desktop == *current || *desktop == kAllDesktops);

    if (viewable) {
        auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        auto rootGeometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, m_root), nullptr));
        auto place =
            owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_root, 0, 0), nullptr));
        const bool onRoot = geometry && rootGeometry && place && place->dst_x < rootGeometry->width &&
                            place->dst_y < rootGeometry->height && place->dst_x + geometry->width > 0 &&
                            place->dst_y + geometry->height > 0;
        const auto pid = cardinal(c, window, m_windowPid);
        const bool ours = pid && *pid == static_cast<uint32_t>(::getpid());
        const auto clients = cardinals(c, m_root, m_clientList);
        bool listed = true;
        if (clients) {
            listed = false;
            for (const uint32_t client : *clients) listed = listed || client == window;
        }
        now.onScreen = onRoot && ours && listed;
    }
    return now;
}

void WindowWitness::bringForward(xcb_window_t window) const {
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    auto send = [&](xcb_atom_t type, uint32_t d0, uint32_t d1) {
        if (type == XCB_ATOM_NONE) return;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        message.data.data32[0] = d0;
        message.data.data32[1] = d1;
        xcb_send_event(m_connection, 0, m_root, mask, reinterpret_cast<const char*>(&message));
    };
    if (const auto current = cardinal(m_connection, m_root, m_currentDesktop)) send(m_windowDesktop, *current, 2);
    send(m_activeWindow, 2, XCB_CURRENT_TIME);
    xcb_flush(m_connection);
}

}  // namespace vessik::assentbox
