#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <span>

namespace vessik::x11 {

// Where `window` takes the pointer, in its own device pixels; nullopt: all of it. Elsewhere clicks
// and hovering go to the windows below. The connection must have agreed an XFixes version first,
// as the toolkit's own has. Flushed.
void setInputShape(xcb_connection_t* connection, xcb_window_t window,
                   std::optional<std::span<const xcb_rectangle_t>> rectangles);

}  // namespace vessik::x11
