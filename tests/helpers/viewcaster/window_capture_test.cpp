/*
 * Drives WindowCaptureStream on a private X server and checks what it returns pixel by pixel. One
 * path draws known colours into a window and reads them back through grab; the other sends made-up
 * images through encodeJpeg and decodeJpeg. Each test keeps one stream for its whole run, so
 * whatever the stream carries from one picture to the next meets a different size. Drawing ends
 * with a round trip to the server, so it is finished before a picture is taken.
 */
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "helpers/viewcaster/PrivateXServer.h"
#include "helpers/viewcaster/WindowCapture.h"

namespace vessik::test {
namespace {

// Plain 0xRRGGBB. X receives them as raw pixel values and QImage returns them as RGB, so the
// comparison relies on a root visual with that same layout.
constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff;

// QImage::pixel puts alpha in the top byte, so opaque red arrives as 0xffff0000 and has to be
// masked before it can equal kRed.
std::uint32_t rgbAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xffffff; }

// Near enough for a JPEG of large flat areas.
bool near(std::uint32_t a, std::uint32_t b) {
    // Channels are compared one by one, because a single step of red changes the whole number by
    // 65536. A difference of 24 passes, 25 fails.
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24) return false;
    }
    return true;
}

// Left half `left`, right half `right`.
QImage halves(int width, int height, std::uint32_t left, std::uint32_t right) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // An odd width gives the extra column to the right half: 5 pixels split into 2 and 3.
        for (int x = 0; x < width; ++x) image.setPixel(x, y, 0xff000000u | (x < width / 2 ? left : right));
    }
    return image;
}

// Reads the header without decoding pixels. Data with no readable header gives 0 x 0, which
// matches no size expected here.
std::pair<int, int> jpegSize(const std::vector<std::uint8_t>& jpeg) {
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) != 0)
        width = height = 0;
    tjDestroy(decoder);
    return {width, height};
}

class WindowCaptureStreamTest : public PrivateXServerTest {
protected:
    // A shown top-level window with a red border, blue inside and a green square in its top left
    // corner, kept off screen by our own redirection so that what is drawn is what is captured.
    xcb_window_t openWindow(int width, int height, int border) {
        const xcb_window_t window = xcb_generate_id(m_x);
        // X takes the values in the order of the mask bits, so the background must precede the
        // border. The size passed below excludes the border: 200 x 100 with a border of 7 covers
        // 214 x 114.
        const std::uint32_t values[] = {kBlue, kRed};
        xcb_create_window(m_x, XCB_COPY_FROM_PARENT, window, m_screen->root, 40, 40, std::uint16_t(width),
                          std::uint16_t(height), std::uint16_t(border), XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL, values);
        xcb_map_window(m_x, window);
        EXPECT_TRUE(WindowCapture::redirect(m_x, window));
        draw(window, width, height);
        return window;
    }

    void draw(xcb_window_t window, int width, int height) {
        // Blue goes first, as it would otherwise cover the square. Green then fills pixels 0 to 9
        // both ways, so (9, 9) is green and (10, 10) blue.
        fill(window, 0, 0, width, height, kBlue);
        fill(window, 0, 0, 10, 10, kGreen);
    }

    void fill(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb) {
        const xcb_gcontext_t gc = xcb_generate_id(m_x);
        xcb_create_gc(m_x, gc, window, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rectangle{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
        xcb_poly_fill_rectangle(m_x, window, gc, 1, &rectangle);
        xcb_free_gc(m_x, gc);
        // Waiting for any reply flushes the queued requests, and the server handles a connection's
        // requests in order, so the fill is done once this returns.
        std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));
    }

    void resize(xcb_window_t window, int width, int height) {
        const std::uint32_t size[] = {std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(m_x, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        // A resize can discard the old contents, so the window is painted again at its new size.
        draw(window, width, height);
    }
};

TEST_F(WindowCaptureStreamTest, eachPictureIsTheWindowsContentsAtItsSizeWithoutItsBorderAsItGrowsAndShrinks) {
    WindowCaptureStream stream(m_x);
    const xcb_window_t window = openWindow(200, 100, 7);
    // Each size after the first is larger or smaller than the memory the last picture needed.
    for (const auto& [width, height] : {std::pair{200, 100}, {640, 480}, {50, 40}, {1000, 30}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        if (width != 200) resize(window, width, height);
        const QImage picture = stream.grab(window, true);
        ASSERT_EQ(picture.size(), QSize(width, height));
        // With the border included, this corner would be red and the square shifted by 7 pixels.
        EXPECT_EQ(rgbAt(picture, 0, 0), kGreen);
        EXPECT_EQ(rgbAt(picture, 9, 9), kGreen);
        EXPECT_EQ(rgbAt(picture, 10, 10), kBlue);
        EXPECT_EQ(rgbAt(picture, width - 1, 0), kBlue);
        EXPECT_EQ(rgbAt(picture, width - 1, height - 1), kBlue);
    }
    // A window that is gone gives no picture.
    xcb_destroy_window(m_x, window);
    EXPECT_TRUE(stream.grab(window, true).isNull());
}

// The reduced size has to cover the picture as fitted into the panel, not the whole panel. 630 x
// 780 fits 356 x 198 as about 160 x 198: a quarter, 158 x 195, falls short, so three eighths is
// used, with 236.25 x 292.5 rounded up to 237 x 293.
TEST_F(WindowCaptureStreamTest, thePanelsCopyIsDecodedAtTheSmallestReducedSizeThatStillFillsIt) {
    WindowCaptureStream stream(m_x);
    const struct {
        int width, height;
        QSize fit, decoded;
    } cases[] = {
        {1280, 1015, {356, 198}, {320, 254}},  // a quarter: an eighth would be 160 x 127
        {630, 780, {356, 198}, {237, 293}},    // three eighths: a quarter would be 158 x 195
        {100, 50, {356, 198}, {100, 50}},      // already smaller than the panel
        {1280, 694, {}, {1280, 694}},          // nothing to fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto jpeg = stream.encodeJpeg(halves(c.width, c.height, kRed, kGreen), 75);
        ASSERT_EQ(jpegSize(jpeg), std::make_pair(c.width, c.height));
        const QImage image = stream.decodeJpeg(jpeg, c.fit);
        ASSERT_EQ(image.size(), c.decoded);
        // Opposite corners are sampled because they lie far from the middle edge, where JPEG blurs
        // the colours.
        EXPECT_TRUE(near(rgbAt(image, 0, 0), kRed));
        EXPECT_TRUE(near(rgbAt(image, image.width() - 1, image.height() - 1), kGreen));
        EXPECT_EQ(image.pixel(0, 0) >> 24, 0xffu);
    }
    auto jpeg = stream.encodeJpeg(halves(64, 64, kRed, kGreen), 75);
    // Both a picture cut to half its bytes and bytes that do not start like a JPEG must give a
    // null image, not a partial one.
    jpeg.resize(jpeg.size() / 2);
    EXPECT_TRUE(stream.decodeJpeg(jpeg, {356, 198}).isNull());
    EXPECT_TRUE(stream.decodeJpeg({0x01, 0x02, 0x03}, {356, 198}).isNull());
}

TEST_F(WindowCaptureStreamTest, theKeptEncoderGrowsItsBufferForALargerNoisierPicture) {
    WindowCaptureStream stream(m_x);
    // The small picture comes first, so that the noise meets a stream that has handled nothing
    // larger.
    ASSERT_EQ(jpegSize(stream.encodeJpeg(halves(16, 16, kRed, kBlue), 75)), std::make_pair(16, 16));
    // Noise compresses worst of all: far beyond what a 16 x 16 picture needed.
    QImage noise(1280, 1280, QImage::Format_RGB32);
    // The fixed seed gives the same noise, and so the same load on the encoder, in each run.
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x) line[x] = random();
    }
    const auto large = stream.encodeJpeg(noise, 75);
    // For 1,638,400 pixels this asks for slightly under half a byte per pixel, which shows that
    // the picture really was large.
    EXPECT_GT(large.size(), 786'432u);
    EXPECT_EQ(jpegSize(large), std::make_pair(1280, 1280));
    // Going back to a small picture shows that nothing left over from the large one spoils the
    // result.
    const auto again = stream.encodeJpeg(halves(16, 16, kRed, kBlue), 75);
    EXPECT_TRUE(near(rgbAt(stream.decodeJpeg(again, {}), 0, 0), kRed));
}

}  // namespace
}  // namespace vessik::test
