#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace vessik {

// xcb hands out replies and errors allocated with malloc; the caller frees them.
struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Waits for a checked request and tells whether the server accepted it.
inline bool xcbRequestSucceeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    XcbReply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return !error;
}

}  // namespace vessik
