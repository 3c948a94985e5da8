/*
 * Decides whether the user sits at the console by passing logind's facts through a fixed series of
 * checks that ends at the first failure. The question picks the session and switches the root,
 * remote and lock checks on or off. A fact logind cannot give ends the series as unreadable, so a
 * gap in knowledge never becomes present. consolePresent then reduces the answer to yes or no.
 */
#include "platform/session/ConsolePresence.h"

namespace vessik {

namespace {

ConsoleReading answered(ConsoleAnswer answer) { return {answer, {}}; }
ConsoleReading unreadable(std::string why) { return {ConsoleAnswer::unreadable, std::move(why)}; }

}  // namespace

ConsoleReading readConsole(const ConsoleQuestion& question, const LogindFacts& facts) {
    using Session = ConsoleQuestion::Session;
    const uid_t user = facts.realUser();
    // This comes before the test for logind: with refuseRoot set, uid 0 is answered root even
    // where logind is absent, and so never reaches the fallback in consolePresent.
    if (question.refuseRoot && user == 0) return answered(ConsoleAnswer::root);
    if (!facts.runs()) return answered(ConsoleAnswer::absent);

    std::string session;
    if (question.session == Session::activeOnSeat0) {
        const auto seat = facts.activeSessionOn("seat0");
        if (!seat) return unreadable("seat0 names no active session");
        if (seat->user != user) return answered(ConsoleAnswer::otherUser);
        session = seat->session;
    } else {
        auto own = facts.sessionOfThisProcess();
        // A process may run outside every login session; the user's graphical session stands in
        // then.
        if (!own) own = facts.graphicalSessionOf(user);
        if (!own) return unreadable("logind runs but knows no session of this user");
        session = std::move(*own);
    }

    const auto active = facts.active(session);
    if (!active) return unreadable("logind cannot tell whether the session is active");
    if (!*active) return answered(ConsoleAnswer::inactive);
    if (question.mustBeLocal) {
        const auto remote = facts.remote(session);
        if (!remote) return unreadable("logind cannot tell whether the session is remote");
        if (*remote) return answered(ConsoleAnswer::remote);
    }
    if (question.mustBeUnlocked) {
        const auto locked = facts.lockedHint(session);
        if (!locked) return unreadable(locked.error());
        if (*locked) return answered(ConsoleAnswer::locked);
    }
    return answered(ConsoleAnswer::present);
}

ConsoleReading readConsole(const ConsoleQuestion& question) {
    const SystemLogindFacts logind;
    return readConsole(question, logind);
}

bool consolePresent(ConsoleAnswer answer, std::optional<bool> withoutLogind) {
    switch (answer) {
    case ConsoleAnswer::present: return true;
    case ConsoleAnswer::absent: return withoutLogind.value_or(false);
    case ConsoleAnswer::unreadable:
    case ConsoleAnswer::root:
    case ConsoleAnswer::otherUser:
    case ConsoleAnswer::inactive:
    case ConsoleAnswer::remote:
    case ConsoleAnswer::locked: return false;
    }
    // Reached only by a value outside the enumeration, which counts as away.
    return false;
}

}  // namespace vessik
