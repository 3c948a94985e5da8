#pragma once

namespace vessik {

class X11Screens;

// Whether the local user is at this display: on the console and not locked. With a logind
// session, logind answers (active, and its lock hint not set); without one, the display must be
// reachable and its screen saver off.
class ConsoleSession {
public:
    static bool active(const X11Screens* screens);
};

}  // namespace vessik
