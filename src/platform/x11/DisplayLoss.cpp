#include "platform/x11/DisplayLoss.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vessik::x11 {
namespace {

xcb_connection_t* g_connection = nullptr;
DisplayLoss::Hook g_hook = nullptr;
DisplayLoss::Hook g_xlibHook = nullptr;
std::atomic<bool> g_ran{false};

[[noreturn]] void runHookOnce() {
    // Xlib's handler and the exit that follows a broken connection may both come; one end only.
    if (!g_ran.exchange(true) && g_hook) g_hook();
    ::_exit(0);
}

void onExit() {
    if (g_connection && xcb_connection_has_error(g_connection) != 0) runHookOnce();
}

int onXlibConnectionLost(void*) {
    if (g_xlibHook) g_xlibHook();
    ::_exit(0);
}

}  // namespace

void DisplayLoss::install(xcb_connection_t* connection, Hook hook) {
    g_connection = connection;
    g_hook = hook;
    std::atexit(&onExit);
    takeOverXlibConnectionErrors(&runHookOnce);
}

// Xlib is looked up where the platform loaded it (not necessarily into the global scope), so the
// program needs no Xlib of its own; without Xlib there is no such handler to take over.
void DisplayLoss::takeOverXlibConnectionErrors(Hook hook) {
    g_xlibHook = hook;
    void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!xlib) return;
    using Handler = int (*)(void*);
    using Setter = Handler (*)(Handler);
    if (auto* set = reinterpret_cast<Setter>(::dlsym(xlib, "XSetIOErrorHandler"))) set(&onXlibConnectionLost);
    ::dlclose(xlib);
}

}  // namespace vessik::x11
