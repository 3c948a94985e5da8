#pragma once

namespace vessik::QuibCompositor {

// Whether a compositing manager owns the display's "_NET_WM_CM_Sn" selection, so that a
// translucent window shows the desktop behind it. False off X11.
bool running();

}  // namespace vessik::QuibCompositor
