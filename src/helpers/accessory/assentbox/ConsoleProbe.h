#pragma once

namespace vessik::assentbox {

// Whether this program runs as the person at the console. Asked once at start and again at
// every tick of the window.
class ConsoleProbe {
public:
    virtual ~ConsoleProbe() = default;
    virtual bool consoleUser() const = 0;
};

// logind's answer: the real user is not root and owns the active session of seat0, and that
// session is local. Anything logind cannot tell counts as no console user.
class SeatConsoleProbe final : public ConsoleProbe {
public:
    bool consoleUser() const override;
};

}  // namespace vessik::assentbox
