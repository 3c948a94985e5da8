#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vessik::sockpeek {

enum class Action { none, status, terminate, kill, finishTerminate, finishKill };

struct Arguments {
    pid_t pid = 0;
    uint16_t port = 0;
    Action action = Action::none;
    uint64_t startedSec = 0;
    uint64_t startedUsec = 0;
    uint64_t uid = 0;
};

// A decimal number as the C library reads it (leading white space and "+" allowed), but never
// negative, with nothing after the digits and no overflow.
std::optional<uint64_t> parseNumber(std::string_view text);

// <pid> <port> [<action> <startedSec> <startedUsec> <uid>]; nullopt is a usage error.
std::optional<Arguments> parseArguments(int argc, const char* const* argv);

bool signals(Action action);
// Whether the action asks for the listening requirement before it signals.
bool needsListening(Action action);

}  // namespace vessik::sockpeek
