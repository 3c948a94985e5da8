#include "helpers/accessory/assentbox/ConsoleProbe.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vessik::assentbox {

namespace {

struct FreeString {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

bool SeatConsoleProbe::consoleUser() const {
    const uid_t user = ::getuid();
    if (user == 0) return false;
    char* rawSession = nullptr;
    uid_t sessionUser = 0;
    if (sd_seat_get_active("seat0", &rawSession, &sessionUser) < 0 || !rawSession) return false;
    const std::unique_ptr<char, FreeString> session(rawSession);
    if (sessionUser != user) return false;
    // A remote session can be active on no seat, but never stands for the console.
    return sd_session_is_active(session.get()) > 0 && sd_session_is_remote(session.get()) == 0;
}

}  // namespace vessik::assentbox
