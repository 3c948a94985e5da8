#include "helpers/viewcaster/ConsoleSession.h"

#include <QLoggingCategory>

#include <optional>

#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/X11Screens.h"
#include "platform/session/ConsolePresence.h"

namespace vessik {

namespace {

// This process's own session, not whoever holds the seat; locked counts as away.
constexpr ConsoleQuestion kStreamQuestion{.session = ConsoleQuestion::Session::ofThisProcess, .mustBeUnlocked = true};

}  // namespace

bool ConsoleSession::active(const X11Screens* screens) {
    const ConsoleReading reading = readConsole(kStreamQuestion);
    if (!reading.why.empty()) qCWarning(lcViewcaster).noquote() << QString::fromStdString(reading.why);
    std::optional<bool> screenSaverOff;
    if (reading.answer == ConsoleAnswer::absent && screens && !screens->broken())
        screenSaverOff = !screens->screenSaverActive();
    return consolePresent(reading.answer, screenSaverOff);
}

}  // namespace vessik
