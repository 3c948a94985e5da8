// A plain window for the window-target tests, painted in one colour by the server itself:
//   target_test_window HINT ID CLASS TITLE WIDTH HEIGHT RRGGBB [skip-taskbar]
// HINT is "gtk" (_GTK_APPLICATION_ID), "kde" (_KDE_NET_WM_DESKTOP_FILE) or "none"; TITLE is set
// byte for byte as _NET_WM_NAME. Prints the window's id once it is mapped, then lives until its
// standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return result;
}

void setText(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, 8, text.size(), text.data());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return 2;
    const std::string hint = argv[1], id = argv[2], className = argv[3], title = argv[4];
    const auto width = static_cast<std::uint16_t>(std::atoi(argv[5]));
    const auto height = static_cast<std::uint16_t>(std::atoi(argv[6]));
    const auto colour = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 16));
    const bool skipTaskbar = argc > 8 && std::string(argv[8]) == "skip-taskbar";

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {colour, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    setText(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, className + '\0' + className + '\0');
    setText(c, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), title);
    if (hint == "gtk") setText(c, window, atom(c, "_GTK_APPLICATION_ID"), atom(c, "UTF8_STRING"), id);
    if (hint == "kde") setText(c, window, atom(c, "_KDE_NET_WM_DESKTOP_FILE"), atom(c, "UTF8_STRING"), id);
    if (skipTaskbar) {
        const xcb_atom_t state = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
    }
    // Ask the window manager to keep the requested size.
    std::uint32_t sizeHints[18] = {};
    sizeHints[0] = (1u << 3) | (1u << 4) | (1u << 5);  // PSize, PMinSize, PMaxSize
    sizeHints[3] = sizeHints[5] = sizeHints[7] = width;
    sizeHints[4] = sizeHints[6] = sizeHints[8] = height;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        sizeHints);
    // A window manager that is still starting may drop the request: ask again until it maps.
    for (bool mapped = false; !mapped;) {
        xcb_map_window(c, window);
        xcb_flush(c);
        pollfd waiter{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&waiter, 1, 500);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            mapped = mapped || (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
        }
        if (xcb_connection_has_error(c)) return 1;
    }
    std::printf("%u\n", window);
    std::fflush(stdout);
    char discarded[64];
    while (::read(STDIN_FILENO, discarded, sizeof discarded) > 0) {}
    xcb_disconnect(c);
    return 0;
}
