#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/x11/AtomCache.h"

namespace vessik::x11 {

// _NET_WM_DESKTOP's "on every desktop".
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// A 32-bit client message about `window` of `type`, sent to `destination` with `eventMask`.
// Nothing is sent when `type` is XCB_ATOM_NONE. Not flushed.
void sendClientMessage(xcb_connection_t* connection, xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                       const std::array<std::uint32_t, 5>& data, std::uint32_t eventMask);

// A request to the window manager about `window` (_NET_ACTIVE_WINDOW, _NET_WM_DESKTOP, ...),
// sent to the root window as the window manager listens for it. Not flushed.
void askWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                      const std::array<std::uint32_t, 5>& data);

// Writes the EWMH states and desktop of a window before it maps, where the window manager reads
// them; `states` replaces every state already set. Flushed.
void setInitialStates(xcb_connection_t* connection, const AtomCache& atoms, xcb_window_t window,
                      std::initializer_list<std::string_view> states, std::uint32_t desktop);

// The process a client names in _NET_WM_PID: one CARDINAL holding a valid pid. Nullopt when the
// window sets none, or sets it in another shape (an owner's bytes are not believed).
std::optional<pid_t> windowPid(xcb_connection_t* connection, const AtomCache& atoms, xcb_window_t window);

// Whether a compositing manager owns "_NET_WM_CM_Sn" for the screen DISPLAY names, so that a
// translucent window shows the desktop behind it.
bool compositingManagerRunning(xcb_connection_t* connection);
// The same with the caller's atoms, so that a caller asking often asks the server once a time.
bool compositingManagerRunning(xcb_connection_t* connection, const AtomCache& atoms);

}  // namespace vessik::x11
