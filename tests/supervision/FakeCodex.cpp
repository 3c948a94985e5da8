// A stand-in for the Codex desktop application: one X11 window that takes the close request,
// and a record of the two shared-input variables it was started with. Started without
// arguments, as the desktop starts it; the test's environment says where the record goes
// (FAKE_CODEX_RECORD) and whether the close request is ignored (FAKE_CODEX_IGNORE_CLOSE).
// Writes the record (CODEX_HOME, a line feed, CODEX_APP_SERVER_WS_URL) once its window is
// mapped, then exits 0 on the close request.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

}  // namespace

int main() {
    const char* recordPath = std::getenv("FAKE_CODEX_RECORD");
    if (!recordPath) return 64;
    const bool ignoreClose = std::getenv("FAKE_CODEX_IGNORE_CLOSE") != nullptr;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 69;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    std::free(sync);

    const char* home = std::getenv("CODEX_HOME");
    const char* url = std::getenv("CODEX_APP_SERVER_WS_URL");
    {
        std::ofstream record(std::string(recordPath) + ".part");
        record << (home ? home : "(unset)") << "\n" << (url ? url : "(unset)") << "\n";
    }
    std::rename((std::string(recordPath) + ".part").c_str(), recordPath);

    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const bool closeRequest = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                                  reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == deleteWindow;
        std::free(event);
        if (closeRequest && !ignoreClose) break;
    }
    xcb_disconnect(connection);
    return 0;
}
