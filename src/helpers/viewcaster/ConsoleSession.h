#pragma once

namespace vessik {

class X11Screens;

// Whether the local user is at this display: on the console and not locked. Where logind runs,
// logind alone answers, and anything it cannot tell counts as locked; only a machine without
// logind falls back to the display itself (reachable, screen saver off).
class ConsoleSession {
public:
    static bool active(const X11Screens* screens);
};

}  // namespace vessik
