#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11Connection.h"

namespace vessik {

// A rectangle in root-window pixels (X11 has one pixel per point).
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool empty() const { return !(width > 0) || !(height > 0); }
    // Left and top edges inside, right and bottom edges outside.
    bool contains(double px, double py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// One display: a RandR 1.5 monitor, identified by its name atom.
struct ScreenMonitor {
    std::uint32_t id = 0;
    std::string name;
    bool primary = false;
    ScreenRect bounds;
    std::vector<xcb_randr_output_t> outputs;
};

// The X display the stream shares: its monitors, their refresh rates and the screen saver.
// Owns one connection; not thread-safe (the session uses it on the main thread only).
class X11Screens {
public:
    // Null when the display cannot be reached or lacks RandR 1.5.
    static std::unique_ptr<X11Screens> connect();
    X11Screens(const X11Screens&) = delete;
    X11Screens& operator=(const X11Screens&) = delete;

    xcb_connection_t* connection() const { return m_display.get(); }
    xcb_window_t root() const { return m_display.root(); }
    bool broken() const { return m_display.broken(); }

    // The monitors in the server's order; empty when they cannot be read.
    std::vector<ScreenMonitor> monitors() const;
    std::optional<ScreenMonitor> monitor(std::uint32_t id) const;
    // The root window's size: what can be read at all. Empty when unknown.
    ScreenRect framebuffer() const;
    // The primary monitor, else the first; 0 when there is none.
    std::uint32_t mainDisplayID() const;
    // Of the monitor's first output's mode; 0 when unknown (a monitor without outputs).
    double refreshRate(const ScreenMonitor& monitor) const;
    // True while the screen saver is on (blanked or locked by a saver); false when unknown.
    bool screenSaverActive() const;

    // Asks for screen-change events on the root window; they arrive through the connection.
    void watchScreenChanges() const;
    std::uint8_t randrEventBase() const { return m_randrEventBase; }

private:
    X11Screens(x11::Connection display, std::uint8_t randrEventBase);

    x11::Connection m_display;
    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::uint8_t m_randrEventBase;
};

}  // namespace vessik
