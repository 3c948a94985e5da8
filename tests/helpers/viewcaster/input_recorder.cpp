// A window that covers the shared display, takes the keyboard focus and prints one line per
// pointer or keyboard event it receives, for the remote-input tests:
//   press N X Y | release N X Y | motion X Y | key KEYSYM ctrl=0|1 text=UTF8
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return 1;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {
        screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(atom);
    xcb_map_window(c, window);
    xcb_flush(c);

    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::printf("ready\n");
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
            std::printf("%s %d %d %d\n", type == XCB_BUTTON_PRESS ? "press" : "release", button->detail, button->root_x,
                        button->root_y);
        } else if (type == XCB_MOTION_NOTIFY) {
            const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            std::printf("motion %d %d%s\n", motion->root_x, motion->root_y,
                        (motion->state & XCB_BUTTON_MASK_1) ? " held" : "");
        } else if (type == XCB_KEY_PRESS) {
            const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            // The keymap as it is now: spare keys may have been given new symbols.
            xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
            xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
            if (state) {
                xkb_state_update_mask(state, key->state & 0xff, 0, 0, 0, 0, (key->state >> 13) & 3);
                char name[64] = "", text[64] = "";
                xkb_keysym_get_name(xkb_state_key_get_one_sym(state, key->detail), name, sizeof name);
                xkb_state_key_get_utf8(state, key->detail, text, sizeof text);
                // Control turns letters into control characters; the test wants the letter.
                if (key->state & XCB_MOD_MASK_CONTROL) text[0] = '\0';
                std::printf("key %s ctrl=%d text=%s\n", name, (key->state & XCB_MOD_MASK_CONTROL) ? 1 : 0, text);
                xkb_state_unref(state);
            }
            if (keymap) xkb_keymap_unref(keymap);
        }
        std::fflush(stdout);
        std::free(event);
    }
    return 0;
}
