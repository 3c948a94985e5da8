#pragma once

namespace vessik::QuibCompositor {

// Whether a compositing manager owns the "_NET_WM_CM_Sn" selection of the screen this process
// shows on, so that a translucent window shows the desktop behind it (without one it shows
// black). False off X11. Asks the server on every call.
bool running();

// The same answer, asking the server at most once a second: for callers that ask on every tick.
bool runningAtMostSecondOld();

}  // namespace vessik::QuibCompositor
