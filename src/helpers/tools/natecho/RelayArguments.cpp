#include "helpers/tools/natecho/RelayArguments.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace vessik::natecho {

namespace {

// Digits only, the whole word: no sign, no spaces, no trailing characters.
std::optional<uint16_t> parsePort(const char* word) {
    if (*word == '\0') return std::nullopt;
    unsigned long value = 0;
    for (const char* c = word; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<RelayArguments> parseRelayArguments(int argc, const char* const* argv) {
    if (argc != 5) return std::nullopt;
    RelayArguments arguments;
    if (std::strcmp(argv[1], "4") == 0) {
        arguments.family = AF_INET;
    } else if (std::strcmp(argv[1], "6") == 0) {
        arguments.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    const auto port = parsePort(argv[3]);
    if (!port) return std::nullopt;

    if (arguments.family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*port);
        if (::inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) return std::nullopt;
        std::memcpy(&arguments.server, &address, sizeof address);
        arguments.serverLength = sizeof address;
    } else {
        sockaddr_in6 address{};  // flow information and scope stay 0
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(*port);
        if (::inet_pton(AF_INET6, argv[2], &address.sin6_addr) != 1) return std::nullopt;
        std::memcpy(&arguments.server, &address, sizeof address);
        arguments.serverLength = sizeof address;
    }

    if (std::strlen(argv[4]) >= IF_NAMESIZE) return std::nullopt;
    arguments.interfaceIndex = ::if_nametoindex(argv[4]);
    if (arguments.interfaceIndex == 0) return std::nullopt;
    arguments.interfaceName = argv[4];
    return arguments;
}

}  // namespace vessik::natecho
