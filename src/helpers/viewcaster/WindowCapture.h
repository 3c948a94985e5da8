#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QImage>
#include <QSize>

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

// Pictures of one window again and again, for a live preview. The pixels come through a shared
// memory segment kept from one picture to the next, so they never cross the X connection and no
// picture needs fresh pages; the JPEG coders and their buffer are kept too. Without shared
// memory (a server elsewhere) the pixels come over the connection. One thread at a time.
class WindowCaptureStream {
public:
    explicit WindowCaptureStream(xcb_connection_t* connection);
    ~WindowCaptureStream();
    WindowCaptureStream(const WindowCaptureStream&) = delete;
    WindowCaptureStream& operator=(const WindowCaptureStream&) = delete;

    // The window's contents, as grab() above takes them, in place: B, G, R and an undefined
    // fourth byte per pixel, valid until the next call. A null image when grab() would fail.
    QImage grab(xcb_window_t window, bool redirected);

    // JPEG at `quality`; the fourth byte of each pixel is ignored. Empty when the encoder fails.
    std::vector<std::uint8_t> encodeJpeg(const QImage& image, int quality);
    // The whole of `jpeg` decoded at the smallest of the decoder's own reduced sizes that still
    // fills `fit` (keeping the aspect ratio), else at full size; a null image when it does not
    // decode.
    QImage decodeJpeg(const std::vector<std::uint8_t>& jpeg, QSize fit);

private:
    // The pixels of `pixmap` inside its border, through the segment when there is one.
    QImage read(xcb_pixmap_t pixmap, int border, int width, int height);
    bool reserveSegment(std::size_t bytes);
    void releaseSegment();

    xcb_connection_t* m_connection;
    bool m_composite = false;
    bool m_shm = false;
    std::uint32_t m_segment = 0;  // the server's name of the shared memory, 0 while none
    std::uint8_t* m_memory = nullptr;
    std::size_t m_bytes = 0;
    std::vector<std::uint8_t> m_received;  // the pixels when they come over the connection
    void* m_encoder = nullptr;
    void* m_decoder = nullptr;
    unsigned char* m_jpeg = nullptr;  // the encoder's output, grown as needed
    unsigned long m_jpegCapacity = 0;
};

}  // namespace vessik
