/*
 * Connects to the X server through xcb and keeps the connection together with the screen that the
 * display name selects. open checks the connection for an error and finds the screen with screenOf
 * before it builds a Connection, so a built object starts with both pointers set. The object owns
 * the connection and disconnects it once.
 */
#include "platform/x11/X11Connection.h"

#include <utility>

namespace vessik::x11 {

const xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // rem still counts the current screen, so an out-of-range or negative number runs the loop
    // out.
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
        if (i == screenNumber) return it.data;
    }
    return nullptr;
}

std::optional<Connection> Connection::open() {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // A failed connect still hands back an object that must be disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    const xcb_screen_t* screen = screenOf(connection, screenNumber);
    if (!screen) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    return Connection(connection, screen);
}

Connection::Connection(xcb_connection_t* connection, const xcb_screen_t* screen)
    : m_connection(connection), m_screen(screen) {}

Connection::~Connection() {
    if (m_connection) xcb_disconnect(m_connection);
}

// The source keeps null, so its destructor skips the disconnect.
Connection::Connection(Connection&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)), m_screen(std::exchange(other.m_screen, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (m_connection) xcb_disconnect(m_connection);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_screen = std::exchange(other.m_screen, nullptr);
    }
    return *this;
}

}  // namespace vessik::x11
