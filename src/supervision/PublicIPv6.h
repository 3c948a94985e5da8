#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

// Which IPv6 addresses of this machine count as its public addresses.
namespace vessik {

class PublicIPv6 {
public:
    PublicIPv6() = delete;

    // This machine's public IPv6 addresses in canonical text, distinct, sorted ascending;
    // empty when the interface list cannot be read.
    static std::vector<std::string> candidates();
    // The same rule over a given interface list (the system's order).
    static std::vector<std::string> candidatesFrom(const struct ifaddrs* list);

    // Tunnels, loopback, containers, bridges and virtual machines never carry public addresses.
    static bool isExcludedInterface(std::string_view name);

    // The RFC 5952 text of a global unicast address outside the special-purpose ranges, else
    // nullopt.
    static std::optional<std::string> canonical(std::string_view text);
};

}  // namespace vessik
