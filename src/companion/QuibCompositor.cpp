/*
 * Reports whether a compositing manager runs on the application's X11 connection. The throttled
 * variant keeps the last result of the direct one in function statics.
 */
#include "companion/QuibCompositor.h"

#include <chrono>
#include <optional>

#include "platform/x11/ApplicationConnection.h"
#include "platform/x11/AtomCache.h"
#include "platform/x11/Ewmh.h"

namespace vessik::QuibCompositor {

bool running() {
    xcb_connection_t* connection = x11::applicationConnection();
    if (!connection) return false;
    // The selection's atom, once the server has it, stays for the server's life: asked once.
    static xcb_connection_t* cachedFor = nullptr;
    static std::optional<x11::AtomCache> atoms;
    // An atom cache is built for one connection, so a different connection replaces it.
    if (cachedFor != connection) {
        atoms.emplace(connection);
        cachedFor = connection;
    }
    return x11::compositingManagerRunning(connection, *atoms);
}

bool runningAtMostSecondOld() {
    static std::chrono::steady_clock::time_point askedAt;
    static bool asked = false;
    static bool answer = false;
    const auto now = std::chrono::steady_clock::now();
    // The flag makes the first call ask whatever askedAt holds; an answer 0.9 seconds old is
    // reused, one of a full second isn't.
    if (asked && now - askedAt < std::chrono::seconds(1)) return answer;
    answer = running();
    asked = true;
    askedAt = now;
    return answer;
}

}  // namespace vessik::QuibCompositor
