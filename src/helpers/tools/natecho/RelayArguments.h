#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace vessik::natecho {

// The four command-line words: family "4" or "6", a numeric server address of that family,
// a decimal port 1 to 65,535 and the name of an existing interface.
struct RelayArguments {
    int family = AF_UNSPEC;
    sockaddr_storage server{};
    socklen_t serverLength = 0;
    unsigned interfaceIndex = 0;
    const char* interfaceName = nullptr;
};

// Nothing when any word breaks its rule (argc counts the program name, as main's does).
std::optional<RelayArguments> parseRelayArguments(int argc, const char* const* argv);

}  // namespace vessik::natecho
