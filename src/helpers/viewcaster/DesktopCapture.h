#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "helpers/viewcaster/Nv12Converter.h"
#include "helpers/viewcaster/Nv12Picture.h"
#include "helpers/viewcaster/X11Screens.h"
#include "platform/x11/X11Connection.h"

namespace vessik {

// The screen-capture stream of one display on X11: on its own thread and its own connection it
// takes a picture through MIT-SHM as soon as XDamage reports a change or the cursor moved or
// changed shape, at most `fps` times a second, draws the cursor in unless the client draws it,
// scales to the picture size and hands NV12 pictures on. The first picture is always taken.
class DesktopCapture {
public:
    struct Configuration {
        ScreenRect bounds;  // the display in root pixels
        int width = 0;      // picture size, even
        int height = 0;
        int fps = 60;
        bool showsCursor = true;
    };
    using FrameHandler = std::function<void(Nv12PictureRef)>;
    // Called once, on the capture thread, when the capture cannot go on.
    using ErrorHandler = std::function<void()>;

    // Null when the display, MIT-SHM, DAMAGE or XFIXES are unavailable.
    static std::unique_ptr<DesktopCapture> create(const Configuration& configuration, FrameHandler onFrame,
                                                  ErrorHandler onError);
    ~DesktopCapture();
    DesktopCapture(const DesktopCapture&) = delete;
    DesktopCapture& operator=(const DesktopCapture&) = delete;

    // Reads the display once, without handing the picture on, on the caller's thread: whether
    // the capture can run at all (false when the server refuses, e.g. the display reaches
    // outside the framebuffer). Only before start().
    bool tryCapture();
    void start();
    // Ends the capture and waits for the thread; no handler runs after it returns.
    void stop();

    // Pictures are taken only while `canTake` says so (no picture waits for the encoder), so
    // at most one waits, it is as fresh as it can be, and none is taken to be replaced unseen.
    // A change that waits for it is taken as soon as wake() is called. Set before start().
    void setReadiness(std::function<bool()> canTake) { m_canTake = std::move(canTake); }
    // From any thread.
    void wake();

    // Resamples BGRX pixels to another size (bilinear); exposed for tests.
    static void scaleBgrx(const std::uint8_t* source, std::size_t sourceStride, int sourceWidth, int sourceHeight,
                          std::uint8_t* target, int targetWidth, int targetHeight);

private:
    DesktopCapture(const Configuration& configuration, FrameHandler onFrame, ErrorHandler onError);
    bool setUp();
    void run();
    // True when damage arrived.
    bool drainEvents();
    void settle();
    bool grab();
    bool updateCursor();
    bool captureFrame();
    void drawCursor(std::uint8_t* pixels, int width, int height) const;

    Configuration m_configuration;
    FrameHandler m_onFrame;
    ErrorHandler m_onError;
    std::function<bool()> m_canTake;
    int m_wake = -1;  // eventfd

    std::optional<x11::Connection> m_display;
    xcb_connection_t* m_connection = nullptr;  // m_display's
    xcb_window_t m_root = 0;
    std::uint8_t m_damageEventBase = 0;
    std::uint8_t m_fixesEventBase = 0;
    std::uint32_t m_damage = 0;
    std::uint32_t m_segment = 0;
    int m_shmId = -1;
    std::uint8_t* m_shm = nullptr;
    std::size_t m_shmBytes = 0;
    std::vector<std::uint8_t> m_scaled;
    Nv12Converter m_converter;

    bool m_damaged = true;
    bool m_cursorShapeChanged = true;
    int m_cursorX = 0, m_cursorY = 0;
    int m_cursorHotX = 0, m_cursorHotY = 0;
    int m_cursorWidth = 0, m_cursorHeight = 0;
    std::vector<std::uint32_t> m_cursorPixels;  // premultiplied ARGB

    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

}  // namespace vessik
