#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/viewcaster/X11Screens.h"
#include "platform/proc/ProcFs.h"
#include "platform/x11/AtomCache.h"

namespace vessik {

// One top-level window of the EWMH client list, as the window manager and its client describe it.
struct TargetWindow {
    xcb_window_t id = 0;
    pid_t pid = 0;                           // _NET_WM_PID; 0 when the client sets none
    std::string applicationID;               // desktop-file hint, else WM_CLASS's class
    std::string className;                   // WM_CLASS's class
    std::optional<std::string> desktopFile;  // the desktop-file hint, when the client gives one
    std::string title;                       // valid UTF-8; empty when the window has none
    bool normalLayer = false;                // an ordinary window: normal or dialog type, not kept above or below
    bool inTaskbar = false;                  // normal type and not skipping the taskbar
    bool onScreen = false;                   // viewable, not hidden, on the current desktop
    ScreenRect frame;                        // the client area in root coordinates
    // The window manager's frame around the client area (_NET_FRAME_EXTENTS), in root coordinates:
    // equal to `frame` when the window manager draws none.
    ScreenRect decorated;
    // The client area without the shadow a client draws around itself (_GTK_FRAME_EXTENTS):
    // equal to `frame` when it draws none.
    ScreenRect content;
};

// A running application: one process with windows in the client list. Its identifier is the
// one of its first window in the client list's order.
struct RunningApplication {
    pid_t pid = 0;
    std::string bundleID;
    std::string localizedName;              // WM_CLASS's class, else the process name
    std::optional<std::string> bundlePath;  // the desktop-file hint
    std::optional<std::string> executablePath;
    // The process's start time in milliseconds since 1970, from /proc (boot time plus start
    // ticks): the value a caller computes for the same process from /proc too.
    std::optional<double> launchMs;
    bool regular = false;  // has a window that shows in the taskbar
};

// The deny list: lower-case words tested as substrings of the application's identifier, name,
// desktop file and executable path. The first fifty are the documented list; the rest are
// their Linux counterparts (terminals, password managers, polkit and password prompts, system
// settings, and this system's own consent and permission windows).
const std::vector<std::string_view>& windowDenyList();

// True when none of the deny-list words occurs in "bundleID name desktopFile executablePath",
// lower-cased.
bool windowTargetAllowed(const RunningApplication& application, const std::string& bundleID);

// The requested target is this application: identifier equal, launch time within 2 ms.
bool launchMatches(const RunningApplication& application, const std::string& bundleID, std::int64_t launchMs);

// The stricter test of the window accessibility sharing: not this process, a regular
// application with a plain identifier ("^[A-Za-z0-9._-]{1,255}$") and a launch time, allowed by
// the deny list, and nothing sensitive ("password", "secret", ...) in its identifier, name or
// desktop file.
bool windowAXEligible(const RunningApplication& application);

// The application remembered when sharing began is still the same one: `fresh` is what a new
// lookup of its process id found (nullopt when nothing), and it must have the same launch time,
// identifier, executable and desktop file and still be eligible. `consoleAndTrust` is the
// caller's check of the console and of its own accessibility access.
bool windowAXLiveApp(const RunningApplication& remembered, const std::optional<RunningApplication>& fresh,
                     bool consoleAndTrust);

// Reads windows and applications from one X connection and /proc; every call reads afresh, only
// the atoms' numbers (fixed for the connection's life) are kept. Main thread only.
class WindowTargets {
public:
    WindowTargets(xcb_connection_t* connection, xcb_window_t root, proc::ProcFs procfs = proc::ProcFs());

    // The client list in its order (oldest first); windows that vanish while being read are left out.
    std::vector<TargetWindow> windows() const;
    // The window manager's active window (_NET_ACTIVE_WINDOW); nullopt when none is active.
    std::optional<xcb_window_t> activeWindow() const;
    // One entry per living process with windows, in the order of their first window.
    std::vector<RunningApplication> applications() const;
    std::optional<RunningApplication> application(pid_t pid) const;
    // The same, from a client list the caller has just read.
    std::optional<RunningApplication> application(pid_t pid, const std::vector<TargetWindow>& windows) const;

private:
    std::optional<TargetWindow> readWindow(xcb_window_t window, std::uint32_t currentDesktop) const;
    std::optional<RunningApplication> describe(pid_t pid, const std::vector<TargetWindow>& windows) const;
    xcb_atom_t atom(const char* name) const;

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    proc::ProcFs m_procfs;
    x11::AtomCache m_atoms;
};

}  // namespace vessik
