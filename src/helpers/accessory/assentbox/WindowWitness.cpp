/*
 * Reads what the X server and the window manager report about one window and can ask for it to be
 * brought forward. observe sends its queries one after another, so the result is a series of
 * readings, not a single snapshot. A failed attribute, focus or geometry query counts against the
 * window, while a property the window manager does not publish falls back to another reading or is
 * not held against it. bringForward only sends requests, whose effect shows in a later observe.
 */
#include "helpers/accessory/assentbox/WindowWitness.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/x11/Ewmh.h"
#include "platform/x11/Property.h"
#include "platform/x11/XcbReply.h"

namespace vessik::assentbox {

namespace {

// The 32-bit values of a property, nullopt when it is absent.
std::optional<std::vector<uint32_t>> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    const auto value = x11::readProperty(c, window, property);
    // Values of 8 or 16 bits would not be the 32-bit words that the callers compare.
    if (!value || value->format != 32) return std::nullopt;
    return value->words();
}

// An empty property is treated like an absent one, so front() is never called on an empty list.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto values = cardinals(c, window, property);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

}  // namespace

WindowWitness::WindowWitness(xcb_connection_t* connection, xcb_window_t root)
    : m_connection(connection), m_root(root), m_atoms(connection) {}

Visibility WindowWitness::observe(xcb_window_t window, bool shown) const {
    Visibility now;
    xcb_connection_t* c = m_connection;

    const XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped; being mapped alone is not
    // enough.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    now.visible = shown && viewable;

    const XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Focus must be on this very window; focus on a child of it does not match.
    now.key = focus && focus->focus == window;

    // Without a window manager that names the active window, the focus holder is the active one.
    const auto active = cardinal(c, m_root, m_atoms.intern("_NET_ACTIVE_WINDOW"));
    // A published active window overrides the focus: if it names another window, holding the focus
    // does not help.
    now.active = active ? *active == window : now.key;

    const auto current = cardinal(c, m_root, m_atoms.intern("_NET_CURRENT_DESKTOP"));
    const auto desktop = cardinal(c, window, m_atoms.intern("_NET_WM_DESKTOP"));
    // A missing desktop property on either side passes, since there is then nothing to compare.
    now.activeSpace = viewable && (!current || !desktop || *desktop == *current || *desktop == x11::kAllDesktops);

    if (viewable) {
        const XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        const XcbReply<xcb_get_geometry_reply_t> rootGeometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, m_root), nullptr));
        // A window manager may reparent the window into a frame, which makes its own x and y
        // relative to that frame; translating its origin gives root coordinates.
        const XcbReply<xcb_translate_coordinates_reply_t> place(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_root, 0, 0), nullptr));
        // One pixel of overlap is enough: a window 400 wide passes at x -399 and fails at -400.
        const bool onRoot = geometry && rootGeometry && place && place->dst_x < rootGeometry->width &&
                            place->dst_y < rootGeometry->height && place->dst_x + geometry->width > 0 &&
                            place->dst_y + geometry->height > 0;
        const bool ours = x11::windowPid(c, m_atoms, window) == ::getpid();
        const auto clients = cardinals(c, m_root, m_atoms.intern("_NET_CLIENT_LIST"));
        // Without a client list the window counts as listed; with one, it must appear there.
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
    // Source indication 2: a pager, which acts for the user.
    if (const auto current = cardinal(m_connection, m_root, m_atoms.intern("_NET_CURRENT_DESKTOP"))) {
        // Sent ahead of the activation, so the window is asked onto the current desktop first.
        x11::askWindowManager(m_connection, m_root, window, m_atoms.intern("_NET_WM_DESKTOP"), {*current, 2, 0, 0, 0});
    }
    x11::askWindowManager(m_connection, m_root, window, m_atoms.intern("_NET_ACTIVE_WINDOW"),
                          {2, XCB_CURRENT_TIME, 0, 0, 0});
    // xcb buffers requests, so without the flush they could wait here until some later call.
    xcb_flush(m_connection);
}

}  // namespace vessik::assentbox
