#pragma once

#include <optional>
#include <string>

#include "platform/session/LogindFacts.h"

namespace vessik {

// Which session stands for the user and what must hold of it; each program asks its own question.
struct ConsoleQuestion {
    enum class Session {
        ofThisProcess,  // this process's session, else the user's graphical session
        activeOnSeat0,  // the session active on seat0, when it is the real user's
    };
    Session session = Session::ofThisProcess;
    bool refuseRoot = false;      // root never stands for the person at the console
    bool mustBeLocal = false;     // a remote session never stands for the console
    bool mustBeUnlocked = false;  // logind's lock hint must be off
};

// What logind said; only `present` means the user is there.
enum class ConsoleAnswer { absent, unreadable, root, otherUser, inactive, remote, locked, present };

struct ConsoleReading {
    ConsoleAnswer answer = ConsoleAnswer::unreadable;
    std::string why;  // which read failed, for the caller's own log
};

// Asks logind synchronously: for helper programs, whose answer waits on it anyway.
ConsoleReading readConsole(const ConsoleQuestion& question, const LogindFacts& facts);
ConsoleReading readConsole(const ConsoleQuestion& question);

// Where logind runs it alone answers, and what it cannot tell counts as away; only without logind
// does `withoutLogind` decide (nullopt: nothing else can tell either).
bool consolePresent(ConsoleAnswer answer, std::optional<bool> withoutLogind);

}  // namespace vessik
