#include "helpers/accessory/assentbox/ConsoleProbe.h"

#include <optional>

#include "platform/session/ConsolePresence.h"

namespace vessik::assentbox {

namespace {

// Whoever holds seat0, locked or not; a remote session can be active on no seat, but never
// stands for the console.
constexpr ConsoleQuestion kSeatQuestion{
    .session = ConsoleQuestion::Session::activeOnSeat0, .refuseRoot = true, .mustBeLocal = true};

}  // namespace

bool SeatConsoleProbe::consoleUser() const {
    return consolePresent(readConsole(kSeatQuestion).answer, std::nullopt);
}

}  // namespace vessik::assentbox
