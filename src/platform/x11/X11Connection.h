#pragma once

#include <xcb/xcb.h>

#include <optional>

namespace vessik::x11 {

// One connection of our own to the X display named by DISPLAY, closed with the object.
class Connection {
public:
    // Nullopt when the display cannot be reached or names no screen it has.
    static std::optional<Connection> open();
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return m_connection; }
    // The screen DISPLAY names, and its root window.
    const xcb_screen_t& screen() const { return *m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    // The server went away or broke the protocol; every later request fails.
    bool broken() const { return xcb_connection_has_error(m_connection) != 0; }

private:
    Connection(xcb_connection_t* connection, const xcb_screen_t* screen);

    xcb_connection_t* m_connection;
    const xcb_screen_t* m_screen;  // lives in the connection's setup data
};

// Screen `screenNumber` of the server; null when it has no such screen.
const xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber);

}  // namespace vessik::x11
