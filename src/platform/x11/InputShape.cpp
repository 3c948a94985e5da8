/*
 * Limits or restores the area where a window receives pointer input, through XFixes regions.
 */
#include "platform/x11/InputShape.h"

#include <xcb/xfixes.h>

#include <cstdint>

namespace vessik::x11 {

void setInputShape(xcb_connection_t* connection, xcb_window_t window,
                   std::optional<std::span<const xcb_rectangle_t>> rectangles) {
    constexpr std::uint8_t kInputShape = 2;  // the SHAPE extension's input kind
    if (!rectangles) {
        // No region removes the limit. An empty list is the opposite case: it builds an empty
        // region below, and the window takes no pointer input at all.
        xcb_xfixes_set_window_shape_region(connection, window, kInputShape, 0, 0, XCB_NONE);
        xcb_flush(connection);
        return;
    }
    const xcb_xfixes_region_t region = xcb_generate_id(connection);
    xcb_xfixes_create_region(connection, region, static_cast<std::uint32_t>(rectangles->size()), rectangles->data());
    xcb_xfixes_set_window_shape_region(connection, window, kInputShape, 0, 0, region);
    // The server handles requests in order and the shape keeps its own copy, so the region can go
    // at once.
    xcb_xfixes_destroy_region(connection, region);
    xcb_flush(connection);
}

}  // namespace vessik::x11
