#pragma once

#include <sys/types.h>

#include <optional>

// An application's normal quit on an X11 desktop: the window manager's close request
// (WM_DELETE_WINDOW) to each of its top-level windows, as the close button sends it.
namespace vessik {

// Sends the close request to every top-level window whose _NET_WM_PID is `pid` and that takes
// it. The number of windows asked; none when no X display could be reached.
std::optional<int> requestWindowClose(pid_t pid);

}  // namespace vessik
