#pragma once

#include <xcb/xcb.h>

#include "helpers/accessory/assentbox/ConsentResult.h"
#include "platform/x11/AtomCache.h"

namespace vessik::assentbox {

// What the X server and the window manager (through its EWMH properties) say of one window:
// the five properties of the consent window's visibility, and the request to bring it forward.
class WindowWitness {
public:
    WindowWitness(xcb_connection_t* connection, xcb_window_t root);

    // "visible" also needs the toolkit's own view (`shown`) of the window.
    Visibility observe(xcb_window_t window, bool shown) const;
    // Asks the window manager to move the window to the current desktop and activate it, as a
    // pager would (window managers honour that source even against focus-stealing prevention).
    void bringForward(xcb_window_t window) const;

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    x11::AtomCache m_atoms;
};

}  // namespace vessik::assentbox
