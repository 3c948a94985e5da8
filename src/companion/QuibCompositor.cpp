#include "companion/QuibCompositor.h"

#include <chrono>

#include "platform/x11/ApplicationConnection.h"
#include "platform/x11/Ewmh.h"

namespace vessik::QuibCompositor {

bool running() {
    xcb_connection_t* connection = x11::applicationConnection();
    return connection && x11::compositingManagerRunning(connection);
}

bool runningAtMostSecondOld() {
    static std::chrono::steady_clock::time_point askedAt;
    static bool asked = false;
    static bool answer = false;
    const auto now = std::chrono::steady_clock::now();
    if (asked && now - askedAt < std::chrono::seconds(1)) return answer;
    answer = running();
    asked = true;
    askedAt = now;
    return answer;
}

}  // namespace vessik::QuibCompositor
