#include "helpers/viewcaster/WindowCapture.h"

#include <turbojpeg.h>
#include <xcb/composite.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "helpers/viewcaster/ViewcasterLog.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr int kJpegQuality = 82;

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

void WindowCapture::unredirect(xcb_connection_t* connection, xcb_window_t window) {
    xcb_composite_unredirect_window(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
}

std::optional<QImage> WindowCapture::grab(xcb_connection_t* connection, xcb_window_t window, bool redirected) {
    if (!compositeAvailable(connection)) {
        qCWarning(lcViewcaster) << "XComposite is not available";
        return std::nullopt;
    }
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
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
        const std::size_t expected = image ? std::size_t{geometry->width} * geometry->height * 4 : 0;
        if (image && static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= expected) {
            QImage copy(geometry->width, geometry->height, QImage::Format_RGB32);
            const auto* source = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
            for (int y = 0; y < copy.height(); ++y) {
                auto* line = reinterpret_cast<std::uint32_t*>(copy.scanLine(y));
                for (int x = 0; x < copy.width(); ++x)
                    line[x] = source[std::size_t(y) * copy.width() + x] | 0xFF000000u;
            }
            picture = std::move(copy);
        }
        xcb_free_pixmap(connection, pixmap);
    }
    if (!redirected) xcb_composite_unredirect_window(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
    return picture;
}

std::pair<int, int> WindowCapture::scaledSize(double width, double height) {
    const double scale = std::min(1600.0 / std::max(width, height), 1.5);
    return {std::max(2, static_cast<int>(width * scale)), std::max(2, static_cast<int>(height * scale))};
}

std::vector<std::uint8_t> WindowCapture::encodeJpeg(const QImage& image) { return encodeJpeg(image, kJpegQuality); }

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
    tjFree(jpeg);
    return result;
}

}  // namespace vessik
