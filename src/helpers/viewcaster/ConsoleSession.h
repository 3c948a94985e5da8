#pragma once

#include <optional>

namespace vessik {

class X11Screens;

// Whether the local user is at this display: on the console and not locked. Where logind runs,
// logind alone answers, and anything it cannot tell counts as locked; only a machine without
// logind falls back to the display itself (reachable, screen saver off).
class ConsoleSession {
public:
    // What logind says of the user's session.
    enum class Logind { absent, unreadable, locked, inactive, activeUnlocked };

    static bool active(const X11Screens* screens);
    static Logind readLogind();
    // `screenSaverOn` is nullopt when the display cannot be reached.
    static bool decide(Logind logind, std::optional<bool> screenSaverOn);
};

}  // namespace vessik
