#pragma once

#include <xcb/xcb.h>

namespace vessik::x11 {

// The toolkit's own X connection; null without a QGuiApplication on the "xcb" platform.
xcb_connection_t* applicationConnection();

}  // namespace vessik::x11
