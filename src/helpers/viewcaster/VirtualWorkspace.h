#pragma once

#include <stdint.h>

// The virtual 16:9 workspace display: an extra RandR monitor of its own in spare framebuffer
// space to the right of every other monitor (the framebuffer grows for it and shrinks back on
// release). Its display identifier is the monitor's name atom. The monitor carries the creating
// process's identity in its name (WorkspaceMonitors.h), so that one left behind by a killed
// process is removed at the next creation. Exported under these exact names.
extern "C" {

// 1 when a workspace can be created now: the X display is reachable, speaks RandR 1.5 and has
// room for 1920 x 1080 pixels beside its monitors (as it is, or as far as it may grow); else 0.
int32_t vessik_workspace_supported(void);

// A handle that owns the monitor (and keeps the X connection it lives on), or null on every
// failure. *displayID receives the monitor's identifier, or 0 after a failure past the checks;
// it is not touched when the checks fail. 1920 x 1080 pixels, or 3840 x 2160 when hiDPI is set.
void* vessik_workspace_create(int32_t hiDPI, uint32_t* displayID, double refreshRate);

// Removes the monitor and gives back the framebuffer space; null is ignored.
void vessik_workspace_release(void* handle);
}
