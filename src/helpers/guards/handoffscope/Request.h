#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vessik::handoffscope {

// handoffscope <lockFile> [--jobs <barrier> | --stop <ownerPid> <sec> <usec>
//   | --stop-with-jobs <ownerPid> <sec> <usec> <barrier>
//   | --stop-confirmed|--stop-active-confirmed|--force-stop-confirmed <ownerPid> <sec> <usec> <nodePid> <sec> <usec>]
struct Expected {
    pid_t pid = 0;
    uint64_t startSeconds = 0;
    uint64_t startMicroseconds = 0;
};

struct Request {
    enum class Mode { status, stop, stopActiveConfirmed, stopConfirmed, forceStopConfirmed };
    std::string lockPath;
    Mode mode = Mode::status;
    std::optional<std::string> barrier;  // "--jobs" and "--stop-with-jobs"
    Expected owner;
    Expected node;  // the confirmed forms
    // The 4-argument form's flag is judged only when the stop is attempted.
    bool stopFlagAccepted = true;

    bool stops() const { return mode != Mode::status; }
    bool confirmed() const { return mode == Mode::stopConfirmed || mode == Mode::stopActiveConfirmed || forced(); }
    bool forced() const { return mode == Mode::forceStopConfirmed; }

    static std::optional<Request> parse(int argc, const char* const* argv);
};

}  // namespace vessik::handoffscope
