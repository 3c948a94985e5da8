#include "helpers/viewcaster/ConsoleSession.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

#include "helpers/viewcaster/X11Screens.h"

namespace vessik {

namespace {

struct FreeString {
    void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, FreeString>;

// logind's lock hint of the session; false when it cannot be read.
bool sessionLocked(const char* session) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return false;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);

    sd_bus_message* replyRaw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "GetSession", &error, &replyRaw, "s",
                                          session);
    sd_bus_error_free(&error);
    if (called < 0) return false;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(replyRaw, &sd_bus_message_unref);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) return false;

    int locked = 0;
    error = SD_BUS_ERROR_NULL;
    const int read = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", path,
                                                 "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    return read >= 0 && locked != 0;
}

}  // namespace

bool ConsoleSession::active(const X11Screens* screens) {
    char* sessionRaw = nullptr;
    if (sd_pid_get_session(0, &sessionRaw) >= 0 && sessionRaw) {
        CString session(sessionRaw);
        return sd_session_is_active(session.get()) > 0 && !sessionLocked(session.get());
    }
    return screens && !screens->broken() && !screens->screenSaverActive();
}

}  // namespace vessik
