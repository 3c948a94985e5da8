#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QImage>

namespace vessik {

// One picture of one top-level window through XComposite: the window's own contents at its own
// size, whatever covers it, without the frame, shadow or cursor.
class WindowCapture {
public:
    // Null when the window is gone, XComposite is missing or the pixels are in a layout other
    // than 24-bit true colour in 32-bit pixels.
    // `redirected`: the caller holds the window redirected (redirect() below) and keeps it so.
    static std::optional<QImage> grab(xcb_connection_t* connection, xcb_window_t window, bool redirected = false);

    // Keeps the window's contents off screen from now on, for as long as this connection lives or
    // until unredirect(), and asks its application to paint all of it again: a window redirected
    // only at the moment of capture shows black wherever it was covered or off screen, because
    // the server has nothing else to copy. False when XComposite is missing or refuses.
    static bool redirect(xcb_connection_t* connection, xcb_window_t window);
    static void unredirect(xcb_connection_t* connection, xcb_window_t window);

    // The picture's size for a window of `width` x `height` pixels: the longer side at most
    // 1600, and never more than 1.5 times the window; each side at least 2.
    static std::pair<int, int> scaledSize(double width, double height);

    // JPEG at quality 82; empty when the encoder fails.
    static std::vector<std::uint8_t> encodeJpeg(const QImage& image);
    // JPEG at `quality` (1 to 100).
    static std::vector<std::uint8_t> encodeJpeg(const QImage& image, int quality);
};

}  // namespace vessik
