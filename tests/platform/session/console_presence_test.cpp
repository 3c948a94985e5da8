// Whether the user sits at this machine, from logind's facts as a table: each program's question
// (viewcaster's own unlocked session, assentbox's local seat0 holder) and the fail-closed rule.
#include <gtest/gtest.h>

#include <map>

#include "platform/session/ConsolePresence.h"

namespace vessik {
namespace {

// A non-zero uid, so only the rows that set the user to 0 meet the root rule, and kUser + 1 can
// stand for somebody else.
constexpr uid_t kUser = 1000;

// logind as a table: unset entries are what logind cannot tell.
struct TableFacts final : LogindFacts {
    bool running = true;
    uid_t user = kUser;
    std::optional<std::string> processSession;
    std::optional<std::string> graphicalSession;
    std::optional<SeatSession> seat0;
    // A missing key differs from a false value: the first means logind could not tell, the second
    // is a definite no. Rows use clear() for the one and assignment for the other.
    std::map<std::string, bool> activeSessions;
    std::map<std::string, bool> remoteSessions;
    std::map<std::string, bool> lockedSessions;

    bool runs() const override { return running; }
    uid_t realUser() const override { return user; }
    std::optional<std::string> sessionOfThisProcess() const override { return processSession; }
    // Answers only for the table's own user, so a question asked with any other uid finds no
    // session and the fallback rows fail.
    std::optional<std::string> graphicalSessionOf(uid_t who) const override {
        return who == user ? graphicalSession : std::nullopt;
    }
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    std::optional<SeatSession> activeSessionOn(const char* seat) const override {
        return std::string(seat) == "seat0" ? seat0 : std::nullopt;
    }
    std::optional<bool> active(const std::string& session) const override { return lookup(activeSessions, session); }
    std::optional<bool> remote(const std::string& session) const override { return lookup(remoteSessions, session); }
    // Unlike the two reads above, a missing entry carries a reason. Its text must stay in step
    // with the test that expects it in the answer's why.
    Result<bool, std::string> lockedHint(const std::string& session) const override {
        if (auto locked = lookup(lockedSessions, session)) return *locked;
        return Failure{std::string("no lock hint")};
    }
    // Uses find so that an unset entry stays unset. Indexing the map would turn it into false, and
    // "cannot tell" would pass for "not locked" or "not remote".
    static std::optional<bool> lookup(const std::map<std::string, bool>& table, const std::string& key) {
        const auto found = table.find(key);
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
};

// A local, active, unlocked session "c1" of the user, both this process's and seat0's.
TableFacts atTheConsole() {
    // The baseline answers present to both questions, so whatever a row expects otherwise comes
    // from its own change.
    TableFacts facts;
    facts.processSession = "c1";
    facts.graphicalSession = "c1";
    facts.seat0 = LogindFacts::SeatSession{"c1", kUser};
    facts.activeSessions = {{"c1", true}};
    facts.remoteSessions = {{"c1", false}};
    facts.lockedSessions = {{"c1", false}};
    return facts;
}

// Neither refuses root nor asks for a local session, hence present in the "root" and "remote"
// rows.
constexpr ConsoleQuestion kOwnUnlockedSession{.session = ConsoleQuestion::Session::ofThisProcess,
                                              .mustBeUnlocked = true};
// Does not ask about the lock, hence present in the "locked" and "lock hint unreadable" rows.
constexpr ConsoleQuestion kLocalSeatHolder{
    .session = ConsoleQuestion::Session::activeOnSeat0, .refuseRoot = true, .mustBeLocal = true};

struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(TableFacts&);
    ConsoleAnswer ownUnlockedSession;
    ConsoleAnswer localSeatHolder;
};

TEST(ConsolePresence, eachQuestionReadsOnlyWhatItAsksAndWhatLogindCannotTellIsUnreadable) {
    using A = ConsoleAnswer;
    // Some rows fix an order between reasons. With user 0 and logind not running, the seat
    // question answers root rather than absent, so its root check wins, while the other question,
    // which does not refuse root, answers absent.
    const Case cases[] = {
        {"at the console", [](TableFacts&) {}, A::present, A::present},
        {"no logind", [](TableFacts& f) { f.running = false; }, A::absent, A::absent},
        {"root", [](TableFacts& f) { f.user = 0; f.seat0->user = 0; }, A::present, A::root},
        {"root without logind", [](TableFacts& f) { f.user = 0; f.running = false; }, A::absent, A::root},
        {"locked", [](TableFacts& f) { f.lockedSessions["c1"] = true; }, A::locked, A::present},
        {"lock hint unreadable", [](TableFacts& f) { f.lockedSessions.clear(); }, A::unreadable, A::present},
        {"remote", [](TableFacts& f) { f.remoteSessions["c1"] = true; }, A::present, A::remote},
        {"remoteness unreadable", [](TableFacts& f) { f.remoteSessions.clear(); }, A::present, A::unreadable},
        {"inactive", [](TableFacts& f) { f.activeSessions["c1"] = false; }, A::inactive, A::inactive},
        {"activity unreadable", [](TableFacts& f) { f.activeSessions.clear(); }, A::unreadable, A::unreadable},
        {"seat0 held by another user", [](TableFacts& f) { f.seat0->user = kUser + 1; }, A::present, A::otherUser},
        {"seat0 held by nobody", [](TableFacts& f) { f.seat0.reset(); }, A::present, A::unreadable},
        {"seat0 holds another of the user's sessions",
         [](TableFacts& f) {
             // The seat moves to c2 while the process stays in c1. The first question reads c1 and
             // finds it inactive; the second reads c2, which is active and local. c2 gets no lock
             // entry because the seat question does not need one.
             f.seat0->session = "c2";
             f.activeSessions["c1"] = false;
             f.activeSessions["c2"] = true;
             f.remoteSessions["c2"] = false;
         },
         A::inactive, A::present},
        {"process outside a session, graphical session active",
         [](TableFacts& f) { f.processSession.reset(); }, A::present, A::present},
        {"process outside a session, graphical one locked",
         [](TableFacts& f) {
             // c1 stays active and unlocked, so the answer locked can only come from c3, the
             // graphical session used when the process has none.
             f.processSession.reset();
             f.graphicalSession = "c3";
             f.activeSessions["c3"] = true;
             f.lockedSessions["c3"] = true;
         },
         A::locked, A::present},
        {"no session of the user at all",
         [](TableFacts& f) {
             // With logind running, finding no session is unreadable; absent is kept for logind
             // not running.
             f.processSession.reset();
             f.graphicalSession.reset();
         },
         A::unreadable, A::present},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no change carries over into the next.
        TableFacts facts = atTheConsole();
        c.change(facts);
        EXPECT_EQ(readConsole(kOwnUnlockedSession, facts).answer, c.ownUnlockedSession) << c.name;
        EXPECT_EQ(readConsole(kLocalSeatHolder, facts).answer, c.localSeatHolder) << c.name;
    }
}

TEST(ConsolePresence, anUnreadableAnswerSaysWhichReadFailed) {
    TableFacts facts = atTheConsole();
    facts.lockedSessions.clear();
    EXPECT_EQ(readConsole(kOwnUnlockedSession, facts).why, "no lock hint");
    // The same facts give the seat question no reason, since it never needed the missing lock
    // hint.
    EXPECT_TRUE(readConsole(kLocalSeatHolder, facts).why.empty());
}

TEST(ConsolePresence, logindDecidesWhereItRunsAndFailsClosed) {
    using A = ConsoleAnswer;
    // The refusing rows pass true for the other source, to show that it cannot overrule logind. It
    // counts only when the answer is absent, and there an empty value means not present.
    const struct {
        const char* name;
        ConsoleAnswer answer;
        std::optional<bool> withoutLogind;
        bool present;
    } cases[] = {
        {"active and unlocked", A::present, std::nullopt, true},
        {"locked, whatever the display says", A::locked, true, false},
        {"not the active session", A::inactive, true, false},
        {"logind runs but cannot be read", A::unreadable, true, false},
        {"remote", A::remote, true, false},
        {"root", A::root, true, false},
        {"another user holds the seat", A::otherUser, true, false},
        {"no logind, the display says present", A::absent, true, true},
        {"no logind, the display says away", A::absent, false, false},
        {"no logind, nothing else can tell", A::absent, std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(consolePresent(c.answer, c.withoutLogind), c.present) << c.name;
}

}  // namespace
}  // namespace vessik
