#include "helpers/viewcaster/ConsoleSession.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <QLoggingCategory>

#include <cstdlib>
#include <memory>

#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/X11Screens.h"

namespace vessik {

namespace {

struct FreeString {
    void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, FreeString>;

// Sessions and seats are listed only while logind (or elogind) runs; a folder left in an image
// without it lists nothing.
bool logindRuns() {
    if (sd_booted() > 0) return true;
    return sd_get_seats(nullptr) > 0 || sd_get_sessions(nullptr) > 0;
}

// This process's session, else the user's graphical session.
CString userSession() {
    char* raw = nullptr;
    if (sd_pid_get_session(0, &raw) >= 0 && raw) return CString(raw);
    raw = nullptr;
    if (sd_uid_get_display(::getuid(), &raw) >= 0 && raw) return CString(raw);
    return nullptr;
}

// logind's lock hint of the session; nullopt when it cannot be read.
std::optional<bool> sessionLocked(const char* session) {
    sd_bus* raw = nullptr;
    const int opened = sd_bus_open_system(&raw);
    if (opened < 0) {
        qCWarning(lcViewcaster) << "system bus unreachable:" << opened;
        return std::nullopt;
    }
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);

    sd_bus_message* replyRaw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called =
        sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSession", &error, &replyRaw, "s", session);
    if (called < 0) qCWarning(lcViewcaster) << "logind GetSession failed:" << (error.name ? error.name : "") << called;
    sd_bus_error_free(&error);
    if (called < 0) return std::nullopt;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(replyRaw, &sd_bus_message_unref);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) return std::nullopt;

    int locked = 0;
    error = SD_BUS_ERROR_NULL;
    const int read = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", path,
                                                 "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    if (read < 0) qCWarning(lcViewcaster) << "logind LockedHint unreadable:" << (error.name ? error.name : "") << read;
    sd_bus_error_free(&error);
    if (read < 0) return std::nullopt;
    return locked != 0;
}

}  // namespace

ConsoleSession::Logind ConsoleSession::readLogind() {
    if (!logindRuns()) return Logind::absent;
    const CString session = userSession();
    if (!session) {
        qCWarning(lcViewcaster) << "logind runs but knows no session of this user";
        return Logind::unreadable;
    }
    const int active = sd_session_is_active(session.get());
    if (active < 0) return Logind::unreadable;
    if (active == 0) return Logind::inactive;
    const auto locked = sessionLocked(session.get());
    if (!locked) return Logind::unreadable;
    return *locked ? Logind::locked : Logind::activeUnlocked;
}

bool ConsoleSession::decide(Logind logind, std::optional<bool> screenSaverOn) {
    switch (logind) {
    case Logind::activeUnlocked: return true;
    case Logind::absent: return screenSaverOn.has_value() && !*screenSaverOn;
    case Logind::unreadable:
    case Logind::locked:
    case Logind::inactive: return false;
    }
    return false;
}

bool ConsoleSession::active(const X11Screens* screens) {
    const Logind logind = readLogind();
    std::optional<bool> screenSaverOn;
    if (logind == Logind::absent && screens && !screens->broken()) screenSaverOn = screens->screenSaverActive();
    return decide(logind, screenSaverOn);
}

}  // namespace vessik
