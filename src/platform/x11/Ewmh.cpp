/*
 * Speaks the window manager conventions on top of the property and atom helpers. Requests go out
 * as client messages, initial states are written as properties, and the owner's pid and the
 * compositor's presence are read back. Sending only queues a request, so callers of the message
 * functions flush themselves, while reads wait for the server's reply.
 */
#include "platform/x11/Ewmh.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11/Property.h"
#include "platform/x11/XcbReply.h"

namespace vessik::x11 {

namespace {

// The screen named by the display the connection was opened on ("host:display.screen").
int displayScreen() {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    // A null name makes xcb read DISPLAY: ":0.1" gives screen 1, ":1" gives screen 0. An
    // unparsable value falls back to screen 0.
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) return 0;
    std::free(host);
    return screen;
}

}  // namespace

void sendClientMessage(xcb_connection_t* connection, xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                       const std::array<std::uint32_t, 5>& data, std::uint32_t eventMask) {
    if (type == XCB_ATOM_NONE) return;
    // Zeroed first, since the whole structure is sent to another client, including fields not set
    // below.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    for (std::size_t i = 0; i < data.size(); ++i) message.data.data32[i] = data[i];
    xcb_send_event(connection, 0, destination, eventMask, reinterpret_cast<const char*>(&message));
}

void askWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                      const std::array<std::uint32_t, 5>& data) {
    sendClientMessage(connection, root, window, type, data,
                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
}

void setInitialStates(xcb_connection_t* connection, const AtomCache& atoms, xcb_window_t window,
                      std::initializer_list<std::string_view> states, std::uint32_t desktop) {
    std::vector<std::uint32_t> values;
    for (const auto name : states) values.push_back(atoms.intern(name));
    // An empty `states` still writes the property, with no items, and so clears earlier states.
    replaceWords(connection, window, atoms.intern("_NET_WM_STATE"), XCB_ATOM_ATOM, values);
    replaceWords(connection, window, atoms.intern("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, std::span(&desktop, 1));
    xcb_flush(connection);
}

std::optional<pid_t> windowPid(xcb_connection_t* connection, const AtomCache& atoms, xcb_window_t window) {
    // find() rather than intern(): if the atom does not exist, no window can carry the property,
    // and the read is saved.
    const xcb_atom_t name = atoms.find("_NET_WM_PID");
    if (name == XCB_ATOM_NONE) return std::nullopt;
    const auto words = readWords(connection, window, name, XCB_ATOM_CARDINAL);
    // Zero and values above 0x7FFFFFFF are refused, as 0x80000000 would turn into a negative
    // pid_t, and calls such as kill() read zero and negative pids as process groups.
    if (words.size() != 1 || words.front() == 0 || words.front() > 0x7FFFFFFF) return std::nullopt;
    return static_cast<pid_t>(words.front());
}

bool compositingManagerRunning(xcb_connection_t* connection) {
    return compositingManagerRunning(connection, AtomCache(connection));
}

bool compositingManagerRunning(xcb_connection_t* connection, const AtomCache& atoms) {
    // The atom only exists once some compositor has claimed it on this server.
    const xcb_atom_t selection = atoms.find("_NET_WM_CM_S" + std::to_string(displayScreen()));
    if (selection == XCB_ATOM_NONE) return false;
    const XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    // The atom outlives the compositor that made it, so only a current owner of the selection
    // proves that one is running.
    return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace vessik::x11
