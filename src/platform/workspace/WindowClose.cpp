/*
 * Asks the windows of one process to close, over an X connection opened for this call alone.
 * Candidate windows are gathered first, then narrowed to those that name the process and list the
 * delete protocol, and each of these gets one client message. The result counts requests sent, not
 * windows that closed: a program may still ask its user or ignore the message.
 */
#include "platform/workspace/WindowClose.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <set>

#include "platform/x11/AtomCache.h"
#include "platform/x11/Ewmh.h"
#include "platform/x11/Property.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

std::optional<int> requestWindowClose(pid_t pid) {
    const auto display = x11::Connection::open();
    if (!display) return std::nullopt;
    xcb_connection_t* connection = display->get();
    const x11::AtomCache atoms(connection);
    const xcb_atom_t clientList = atoms.intern("_NET_CLIENT_LIST");
    const xcb_atom_t protocols = atoms.intern("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atoms.intern("WM_DELETE_WINDOW");

    // The window manager's client list, and the root's children for a desktop without one.
    std::set<xcb_window_t> windows;
    // A set, because a window can be both in the client list and a child of the root; it must be
    // asked and counted once.
    for (const uint32_t window : x11::readWords(connection, display->root(), clientList, XCB_ATOM_WINDOW)) {
        windows.insert(window);
    }
    const XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, display->root()), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        windows.insert(children, children + xcb_query_tree_children_length(tree.get()));
    }

    int asked = 0;
    for (const xcb_window_t window : windows) {
        // A window without a usable pid gives nullopt, which differs from every pid and is skipped
        // here.
        if (x11::windowPid(connection, atoms, window) != pid) continue;
        const auto taken = x11::readWords(connection, window, protocols, XCB_ATOM_ATOM);
        if (std::find(taken.begin(), taken.end(), deleteWindow) == taken.end()) continue;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        x11::sendClientMessage(connection, window, window, protocols, {deleteWindow, XCB_CURRENT_TIME, 0, 0, 0},
                               XCB_EVENT_MASK_NO_EVENT);
        ++asked;
    }
    xcb_flush(connection);
    // A round trip, so the requests have left before the connection closes.
    XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return asked;
}

}  // namespace vessik
