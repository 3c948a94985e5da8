/*
 * Takes pictures of single X11 windows through XComposite and compresses them to JPEG, either one
 * at a time or as a stream that keeps its buffers between pictures. Both ways redirect the window
 * unless the caller already holds it redirected, name its off-screen pixmap, read the pixels from
 * that pixmap, free it and undo only their own redirection. A one-shot picture owns its pixels. A
 * streamed picture points into a buffer that the next grab overwrites, so it has to be encoded or
 * copied before then. Windows in other pixel layouts are refused, not converted.
 */
#include "helpers/viewcaster/WindowCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "helpers/viewcaster/ViewcasterLog.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr int kJpegQuality = 82;

// True when the server has XComposite at a version that can name a window's pixmap: 0.2, 0.4 and
// 1.0 pass, 0.1 does not. The version query waits for the server, so the stream asks once in its
// constructor and remembers the answer, while the static functions ask on each call.
bool compositeAvailable(xcb_connection_t* connection) {
    const auto* extension = xcb_get_extension_data(connection, &xcb_composite_id);
    if (!extension || !extension->present) return false;
    XcbReply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4), nullptr));
    // Naming a window's pixmap came with 0.2.
    return version && (version->major_version > 0 || version->minor_version >= 2);
}

// True for the visual of the usual 24-bit true colour: red, green, blue in the low three bytes.
bool plainTrueColour(xcb_connection_t* connection, xcb_visualid_t visual) {
    // A visual is listed under a depth of a screen, so the search goes through all three levels.
    // The first match decides; an identifier that is not listed counts as unsupported.
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                const auto* type = visuals.data;
                if (type->visual_id != visual) continue;
                return type->_class == XCB_VISUAL_CLASS_TRUE_COLOR && type->red_mask == 0xFF0000 &&
                       type->green_mask == 0xFF00 && type->blue_mask == 0xFF;
            }
        }
    }
    return false;
}

// The readers treat each pixel as one little-endian 32-bit word, so both the server's byte order
// and the storage size of this depth have to fit. Depth 24 says nothing about storage by itself: a
// server may pack it into 24 bits per pixel, and that is refused here.
bool thirtyTwoBitPixels(xcb_connection_t* connection, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data->bits_per_pixel == 32;
    }
    return false;
}

struct TurboJpegFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

// After a true result the window stays redirected when this returns, so later calls to grab() for
// it should pass `redirected` as true. The flush matters because the caller may not talk to the
// server again for a while, and until the requests leave the client's buffer nothing is repainted.
bool WindowCapture::redirect(xcb_connection_t* connection, xcb_window_t window) {
    if (!compositeAvailable(connection)) return false;
    if (!xcbRequestSucceeded(
            connection, xcb_composite_redirect_window_checked(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        return false;
    }
    // An exposure of the whole window: the application repaints into the off-screen contents.
    xcb_clear_area(connection, 1, window, 0, 0, 0, 0);
    xcb_flush(connection);
    return true;
}

// Undoes redirect() and has to come from the same connection, because the server keeps
// redirections per client.
void WindowCapture::unredirect(xcb_connection_t* connection, xcb_window_t window) {
    xcb_composite_unredirect_window(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
}

// Checks the layout before it touches the window, so an unsupported window is never redirected.
// Once past the redirection there is no early return: each failure leaves `picture` empty and runs
// on to the cleanup at the end.
std::optional<QImage> WindowCapture::grab(xcb_connection_t* connection, xcb_window_t window, bool redirected) {
    if (!compositeAvailable(connection)) {
        qCWarning(lcViewcaster) << "XComposite is not available";
        return std::nullopt;
    }
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    // A window that has gone away gives null replies here and ends quietly; only an unsupported
    // layout or a missing extension is logged.
    if (!attributes || !geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    if ((geometry->depth != 24 && geometry->depth != 32) || !plainTrueColour(connection, attributes->visual) ||
        !thirtyTwoBitPixels(connection, geometry->depth)) {
        qCWarning(lcViewcaster) << "window pixels in an unsupported layout, depth" << geometry->depth;
        return std::nullopt;
    }

    // Our own automatic redirection keeps the contents off screen for as long as we look; a
    // compositing manager's redirection, if any, stays as it is.
    if (!redirected && !xcbRequestSucceeded(connection, xcb_composite_redirect_window_checked(
                                                            connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        return std::nullopt;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    std::optional<QImage> picture;
    // The server names a pixmap only for a window that is redirected and viewable, so an unmapped
    // window fails at this step.
    if (xcbRequestSucceeded(connection, xcb_composite_name_window_pixmap_checked(connection, window, pixmap))) {
        // The pixmap has the window's size when it was named: a resize since the window's
        // geometry was read would make a read of the old size fail.
        geometry.reset(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, pixmap), nullptr));
        XcbReply<xcb_get_image_reply_t> image;
        if (geometry && geometry->width > 0 && geometry->height > 0) {
            image.reset(xcb_get_image_reply(connection,
                                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0,
                                                          geometry->width, geometry->height, ~0u),
                                            nullptr));
        }
        // The product is formed in std::size_t because two 16-bit sizes can overflow an int. An
        // 800 x 600 window needs 800 * 600 * 4 = 1,920,000 bytes; a shorter reply is dropped, so
        // the loop below cannot read past its end.
        const std::size_t expected = image ? std::size_t{geometry->width} * geometry->height * 4 : 0;
        if (image && static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= expected) {
            QImage copy(geometry->width, geometry->height, QImage::Format_RGB32);
            const auto* source = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
            // At 32 bits per pixel the server's rows carry no padding, so pixel (x, y) is word y *
            // width + x. The top byte is forced to 0xFF, which Format_RGB32 expects: at depth 24
            // it is undefined, and at depth 32 it is the window's alpha, which is dropped.
            for (int y = 0; y < copy.height(); ++y) {
                auto* line = reinterpret_cast<std::uint32_t*>(copy.scanLine(y));
                for (int x = 0; x < copy.width(); ++x)
                    line[x] = source[std::size_t(y) * copy.width() + x] | 0xFF000000u;
            }
            picture = std::move(copy);
        }
        // The name is a reference of its own to the pixmap, which would stay allocated in the
        // server until the connection closes.
        xcb_free_pixmap(connection, pixmap);
    }
    // A redirection held by the caller must outlive this call, so only the one made above is taken
    // back.
    if (!redirected) xcb_composite_unredirect_window(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
    return picture;
}

// Both sides get the same factor and are cut to whole pixels. 800 x 600 would allow a factor of 2,
// is held to 1.5 and gives 1200 x 900; 3200 x 1800 gets 0.5 and gives 1600 x 900. In 3200 x 2 the
// short side would become 1 and is raised to 2. The longer side has to be above zero.
std::pair<int, int> WindowCapture::scaledSize(double width, double height) {
    const double scale = std::min(1600.0 / std::max(width, height), 1.5);
    return {std::max(2, static_cast<int>(width * scale)), std::max(2, static_cast<int>(height * scale))};
}

std::vector<std::uint8_t> WindowCapture::encodeJpeg(const QImage& image) { return encodeJpeg(image, kJpegQuality); }

// Creates a coder for this one picture and lets TurboJPEG allocate the output, which suits a
// single shot; the stream's version keeps both.
std::vector<std::uint8_t> WindowCapture::encodeJpeg(const QImage& image, int quality) {
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    std::unique_ptr<void, TurboJpegFree> encoder(tjInitCompress());
    if (!encoder || pixels.isNull()) return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on this little-endian host.
    const int failed =
        tjCompress2(encoder.get(), pixels.constBits(), pixels.width(), static_cast<int>(pixels.bytesPerLine()),
                    pixels.height(), TJPF_BGRX, &jpeg, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    std::vector<std::uint8_t> result;
    if (!failed && jpeg && size > 0) result.assign(jpeg, jpeg + size);
    // The buffer belongs to TurboJPEG's allocator and is released here on failure too, after the
    // bytes have been copied out.
    tjFree(jpeg);
    return result;
}

// `m_shm` means only that the extension answered. Whether the server can really attach our memory
// shows at the first reserveSegment(), which clears the flag for good if it cannot. The connection
// is borrowed and has to outlive the stream, since the destructor still sends requests on it.
WindowCaptureStream::WindowCaptureStream(xcb_connection_t* connection)
    : m_connection(connection), m_composite(compositeAvailable(connection)) {
    const auto* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (shm && shm->present) {
        XcbReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        m_shm = static_cast<bool>(version);
    }
}

WindowCaptureStream::~WindowCaptureStream() {
    releaseSegment();
    if (m_encoder) tjDestroy(m_encoder);
    if (m_decoder) tjDestroy(m_decoder);
    tjFree(m_jpeg);
}

// Lets go of both attachments, the server's and ours, and resets the fields to "none", so calling
// it twice does no harm. Pictures returned by grab() that point into this memory are invalid
// afterwards.
void WindowCaptureStream::releaseSegment() {
    if (m_segment) {
        xcb_shm_detach(m_connection, m_segment);
        xcb_flush(m_connection);
        m_segment = 0;
    }
    if (m_memory) ::shmdt(m_memory);
    m_memory = nullptr;
    m_bytes = 0;
}

// Makes the segment at least `bytes` long. It grows but never shrinks: after an 800 x 600 picture
// (1,920,000 bytes) a 640 x 480 one (1,228,800 bytes) reuses it. Growing drops the old segment
// first, so after a failure there is none, and read() takes the pixels over the connection for
// that picture.
bool WindowCaptureStream::reserveSegment(std::size_t bytes) {
    if (m_memory && m_bytes >= bytes) return true;
    releaseSegment();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* attached = ::shmat(id, nullptr, 0);
    if (attached == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const std::uint32_t segment = xcb_generate_id(m_connection);
    const bool shared = xcbRequestSucceeded(
        m_connection, xcb_shm_attach_checked(m_connection, segment, static_cast<std::uint32_t>(id), 0));
    // Both sides are attached (or the server never will be): the segment goes away with the last of us.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!shared) {
        ::shmdt(attached);
        // A server on another machine cannot see our memory; the connection carries the pixels.
        m_shm = false;
        return false;
    }
    // The fields are set only once both sides are attached, so a non-null `m_memory` implies that
    // the server knows `m_segment`.
    m_segment = segment;
    m_memory = static_cast<std::uint8_t*>(attached);
    m_bytes = bytes;
    return true;
}

// Sends its queries together and collects the replies afterwards, where WindowCapture::grab()
// waits for each in turn; at preview rates the waits add up.
QImage WindowCaptureStream::grab(xcb_window_t window, bool redirected) {
    if (!m_composite) {
        qCWarning(lcViewcaster) << "XComposite is not available";
        return {};
    }
    xcb_connection_t* connection = m_connection;
    if (!redirected && !xcbRequestSucceeded(connection, xcb_composite_redirect_window_checked(
                                                            connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        return {};
    }
    // One round trip. The size comes from the named pixmap itself, so a resize in between
    // cannot send the read past its edge.
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    const auto attributesCookie = xcb_get_window_attributes(connection, window);
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto nameCookie = xcb_composite_name_window_pixmap_checked(connection, window, pixmap);
    // The server handles requests in order, so the pixmap already has its name when this asks for
    // its size. If the naming failed, this query fails as well and `contents` is null.
    const auto pixmapCookie = xcb_get_geometry(connection, pixmap);
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    const bool named = xcbRequestSucceeded(connection, nameCookie);
    XcbReply<xcb_get_geometry_reply_t> contents(xcb_get_geometry_reply(connection, pixmapCookie, nullptr));

    QImage picture;
    if (named && attributes && geometry && contents) {
        // The pixmap holds the window's border around its contents.
        const int border = geometry->border_width;
        // The border lies on both sides: a pixmap of 804 x 604 with a border of 2 holds 800 x 600
        // pixels of contents, starting at (2, 2).
        const int width = int(contents->width) - 2 * border, height = int(contents->height) - 2 * border;
        if ((geometry->depth != 24 && geometry->depth != 32) || !plainTrueColour(connection, attributes->visual) ||
            !thirtyTwoBitPixels(connection, geometry->depth)) {
            qCWarning(lcViewcaster) << "window pixels in an unsupported layout, depth" << geometry->depth;
        } else if (width > 0 && height > 0) {
            picture = read(pixmap, border, width, height);
        }
    }
    // The pixmap can go now, because read() has already brought the pixels into our own memory.
    if (named) xcb_free_pixmap(connection, pixmap);
    if (!redirected) xcb_composite_unredirect_window(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
    return picture;
}

// The image returned does not own its pixels. It points into the segment or into `m_received`, and
// the next read or the end of the stream invalidates it. The narrowing casts lose nothing, as the
// sizes come from 16-bit fields of the protocol.
QImage WindowCaptureStream::read(xcb_pixmap_t pixmap, int border, int width, int height) {
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    const auto x = std::int16_t(border), y = std::int16_t(border);
    const auto w = std::uint16_t(width), h = std::uint16_t(height);
    if (m_shm && reserveSegment(bytes)) {
        XcbReply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            m_connection,
            xcb_shm_get_image(m_connection, pixmap, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            nullptr));
        // The server reports how much it wrote; with less than a full picture the rest of the
        // segment would still show an earlier one.
        if (!image || image->size < bytes) return {};
        return QImage(m_memory, width, height, width * 4, QImage::Format_RGB32);
    }
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        m_connection, xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, x, y, w, h, ~0u), nullptr));
    if (!image || std::size_t(xcb_get_image_data_length(image.get())) < bytes) return {};
    const auto* data = xcb_get_image_data(image.get());
    m_received.assign(data, data + bytes);
    return QImage(m_received.data(), width, height, width * 4, QImage::Format_RGB32);
}

// Needs no conversion for the two 32-bit formats, whose colour bytes lie alike in memory; that
// covers the images grab() returns, so the usual path copies no pixels before encoding.
std::vector<std::uint8_t> WindowCaptureStream::encodeJpeg(const QImage& image, int quality) {
    if (!m_encoder) m_encoder = tjInitCompress();
    if (!m_encoder || image.isNull()) return {};
    const QImage pixels = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    const unsigned long needed = tjBufSize(pixels.width(), pixels.height(), TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1)) return {};
    // tjBufSize() gives the worst case for these dimensions, so a buffer of that size holds the
    // picture at whatever quality. It is replaced only when a larger picture comes along.
    if (needed > m_jpegCapacity) {
        tjFree(m_jpeg);
        m_jpeg = tjAlloc(static_cast<int>(std::min<unsigned long>(needed, std::numeric_limits<int>::max())));
        m_jpegCapacity = m_jpeg ? needed : 0;
        if (!m_jpeg) return {};
    }
    // Goes in as the room available and comes back as the length of the JPEG. TJFLAG_NOREALLOC
    // keeps the encoder from replacing the buffer, so `m_jpeg` and `m_jpegCapacity` stay in step.
    unsigned long size = m_jpegCapacity;
    // B, G, R, X in memory on this little-endian host; the fourth byte is never read.
    const int failed = tjCompress2(m_encoder, pixels.constBits(), pixels.width(),
                                   static_cast<int>(pixels.bytesPerLine()), pixels.height(), TJPF_BGRX, &m_jpeg, &size,
                                   TJSAMP_420, quality, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
    if (failed || size == 0) return {};
    return std::vector<std::uint8_t>(m_jpeg, m_jpeg + size);
}

QImage WindowCaptureStream::decodeJpeg(const std::vector<std::uint8_t>& jpeg, QSize fit) {
    if (!m_decoder) m_decoder = tjInitDecompress();
    if (!m_decoder || jpeg.empty()) return {};
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(m_decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) ||
        width < 1 || height < 1) {
        return {};
    }
    // Every coefficient is still decoded; only the inverse transform works at the smaller size.
    int scaledWidth = width, scaledHeight = height;
    // Looks for the smallest reduced size that still covers the fitted one. A 1600 x 900 picture
    // for a 400 x 400 box fits as 400 x 225: the factor 1/4 gives exactly that and wins, while 1/8
    // gives 200 x 113 and is too small. Capping the need at the picture's own size keeps a small
    // picture at full size, and factors above 1 are passed over. An empty `fit` also means full
    // size.
    if (fit.width() > 0 && fit.height() > 0) {
        const QSize fitted = QSize(width, height).scaled(fit, Qt::KeepAspectRatio);
        const int needWidth = std::min(width, fitted.width()), needHeight = std::min(height, fitted.height());
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        for (int i = 0; factors && i < count; ++i) {
            const int w = TJSCALED(width, factors[i]), h = TJSCALED(height, factors[i]);
            if (factors[i].num > factors[i].denom || w < needWidth || h < needHeight) continue;
            if (std::int64_t(w) * h < std::int64_t(scaledWidth) * scaledHeight) scaledWidth = w, scaledHeight = h;
        }
    }
    // The image is allocated at the chosen size, and the decoder scales to the dimensions it is
    // handed. TJPF_BGRA makes it fill the fourth byte with 0xFF, as Format_RGB32 expects.
    QImage image(scaledWidth, scaledHeight, QImage::Format_RGB32);
    if (image.isNull() || tjDecompress2(m_decoder, jpeg.data(), jpeg.size(), image.bits(), scaledWidth,
                                        static_cast<int>(image.bytesPerLine()), scaledHeight, TJPF_BGRA, 0)) {
        return {};
    }
    return image;
}

}  // namespace vessik
