#pragma once

#include <xcb/xcb.h>

namespace vessik::x11 {

// Qt's X11 platform ends the whole process when its X server goes away: exit(1) from the event
// loop, or Xlib's default I/O error handler, which prints to standard error first. A program that
// must end in a documented way hands its hook here. No Qt here, so every Qt program of ours can
// use it.
class DisplayLoss {
public:
    using Hook = void (*)();
    // The hook runs once when the display connection has broken, and the process then ends with
    // status 0 unless the hook ended it. Exits for any other reason are left alone. `connection`
    // is the toolkit's own X connection. Once per process, after the application object exists
    // (the platform has loaded Xlib by then).
    static void install(xcb_connection_t* connection, Hook hook);

    // Only Xlib's half: its I/O error handler becomes `hook`, after which the process ends with
    // status 0. For a program that watches exit() itself.
    static void takeOverXlibConnectionErrors(Hook hook);
};

}  // namespace vessik::x11
