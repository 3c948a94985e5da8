/*
 * Reads session facts through sd-login and the lock hint over the system bus, keeping no state
 * between calls. The helpers turn C results into C++ ones: a negative status becomes nullopt, and
 * returned strings are copied and freed. lockedHint takes two steps, first asking the manager for
 * the session's object path and then reading the property there, and reports which step failed.
 */
#include "platform/session/LogindFacts.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vessik {

namespace {

struct FreeString {
    void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, FreeString>;

// Takes ownership of the string before looking at the status, so it is freed on each path. A null
// string gives nullopt even when the status reports success.
std::optional<std::string> taken(int status, char* raw) {
    const CString owned(raw);
    if (status < 0 || !owned) return std::nullopt;
    return std::string(owned.get());
}

// Three outcomes share one int: -2 gives nullopt, 0 gives false and 1 gives true.
std::optional<bool> flag(int status) {
    if (status < 0) return std::nullopt;
    return status > 0;
}

// An unset error has a null name, which is left out: "logind GetSession failed:" with status -111
// becomes "logind GetSession failed: -111".
std::string failure(const char* what, const sd_bus_error& error, int status) {
    std::string text = what;
    if (error.name) text += std::string(" ") + error.name;
    return text + " " + std::to_string(status);
}

}  // namespace

// Sessions and seats are listed only while logind (or elogind) runs; a folder left in an image
// without it lists nothing.
bool SystemLogindFacts::runs() const {
    if (sd_booted() > 0) return true;
    // Either count is enough. A negative error code is not above zero and so counts as nothing
    // listed.
    return sd_get_seats(nullptr) > 0 || sd_get_sessions(nullptr) > 0;
}

uid_t SystemLogindFacts::realUser() const { return ::getuid(); }

std::optional<std::string> SystemLogindFacts::sessionOfThisProcess() const {
    char* raw = nullptr;
    // Pid 0 means the calling process to sd-login.
    const int status = sd_pid_get_session(0, &raw);
    return taken(status, raw);
}

std::optional<std::string> SystemLogindFacts::graphicalSessionOf(uid_t user) const {
    char* raw = nullptr;
    const int status = sd_uid_get_display(user, &raw);
    return taken(status, raw);
}

std::optional<LogindFacts::SeatSession> SystemLogindFacts::activeSessionOn(const char* seat) const {
    char* raw = nullptr;
    uid_t user = 0;
    const int status = sd_seat_get_active(seat, &raw, &user);
    auto session = taken(status, raw);
    // Without a session, user may still hold its initial 0, which is root's uid, so it must not be
    // passed on.
    if (!session) return std::nullopt;
    return SeatSession{std::move(*session), user};
}

std::optional<bool> SystemLogindFacts::active(const std::string& session) const {
    return flag(sd_session_is_active(session.c_str()));
}

std::optional<bool> SystemLogindFacts::remote(const std::string& session) const {
    return flag(sd_session_is_remote(session.c_str()));
}

Result<bool, std::string> SystemLogindFacts::lockedHint(const std::string& session) const {
    sd_bus* raw = nullptr;
    const int opened = sd_bus_open_system(&raw);
    if (opened < 0) return Failure{"system bus unreachable: " + std::to_string(opened)};
    // Declared ahead of the reply so that it is destroyed after it, since locals go in reverse
    // order.
    const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);

    sd_bus_message* replyRaw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "GetSession", &error, &replyRaw, "s",
                                          session.c_str());
    const std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(replyRaw, &sd_bus_message_unref);
    if (called < 0) {
        // The text is built first because sd_bus_error_free releases the name it copies.
        std::string why = failure("logind GetSession failed:", error, called);
        sd_bus_error_free(&error);
        return Failure{std::move(why)};
    }
    // The path read here points into the reply's memory, so reply must stay alive until the
    // property call below has finished.
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path)
        return Failure{std::string("logind GetSession answered no session object")};

    // sd-bus writes a value of type 'b' as an int; a C++ bool here would be overrun.
    int locked = 0;
    error = SD_BUS_ERROR_NULL;
    const int read = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", path,
                                                 "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    if (read < 0) {
        std::string why = failure("logind LockedHint unreadable:", error, read);
        sd_bus_error_free(&error);
        return Failure{std::move(why)};
    }
    return locked != 0;
}

}  // namespace vessik
