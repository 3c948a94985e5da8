#include "helpers/guards/sockpeek/Arguments.h"

#include <array>
#include <cctype>
#include <limits>
#include <string>
#include <utility>

namespace vessik::sockpeek {
namespace {

constexpr std::array<std::pair<std::string_view, Action>, 5> kActions{{
    {"--status", Action::status},
    {"--terminate", Action::terminate},
    {"--kill", Action::kill},
    {"--finish-terminate", Action::finishTerminate},
    {"--finish-kill", Action::finishKill},
}};

}  // namespace

std::optional<uint64_t> parseNumber(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    if (at == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Arguments> parseArguments(int argc, const char* const* argv) {
    if (argc != 3 && argc != 7) return std::nullopt;
    Arguments arguments;
    const auto pid = parseNumber(argv[1]);
    const auto port = parseNumber(argv[2]);
    if (!pid || *pid < 2 || *pid > 2147483647) return std::nullopt;
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    arguments.pid = static_cast<pid_t>(*pid);
    arguments.port = static_cast<uint16_t>(*port);
    if (argc == 3) return arguments;

    const std::string_view action(argv[3]);
    bool known = false;
    for (const auto& [name, value] : kActions) {
        if (name == action) {
            arguments.action = value;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    const auto sec = parseNumber(argv[4]);
    const auto usec = parseNumber(argv[5]);
    const auto uid = parseNumber(argv[6]);
    if (!sec || !usec || !uid) return std::nullopt;
    arguments.startedSec = *sec;
    arguments.startedUsec = *usec;
    arguments.uid = *uid;
    return arguments;
}

bool signals(Action action) { return action != Action::none && action != Action::status; }

bool needsListening(Action action) { return action == Action::terminate || action == Action::kill; }

}  // namespace vessik::sockpeek
