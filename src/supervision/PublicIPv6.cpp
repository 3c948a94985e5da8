#include "supervision/PublicIPv6.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <set>

#include "common/Unicode.h"

namespace vessik {

std::vector<std::string> PublicIPv6::candidates() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    const std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    return candidatesFrom(list);
}

std::vector<std::string> PublicIPv6::candidatesFrom(const struct ifaddrs* list) {
    std::set<std::string> found;
    for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || isExcludedInterface(entry->ifa_name)) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
        std::array<char, 1025> host{};
        if (::getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in6), host.data(), host.size(), nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        if (auto text = canonical(unicode::decodeLossy(host.data()))) found.insert(std::move(*text));
    }
    return {found.begin(), found.end()};
}

bool PublicIPv6::isExcludedInterface(std::string_view name) {
    // "lo" followed by digits or anything else: the rule matches the prefix only.
    static constexpr std::string_view kPrefixes[] = {"utun", "tun", "tap", "lo", "docker", "veth", "bridge", "vmnet"};
    for (const auto prefix : kPrefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

std::optional<std::string> PublicIPv6::canonical(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    struct in6_addr address{};
    if (::inet_pton(AF_INET6, owned.c_str(), &address) != 1) return std::nullopt;
    const uint8_t* b = address.s6_addr;
    if ((b[0] & 0xE0) != 0x20) return std::nullopt;  // outside 2000::/3
    const unsigned first = (unsigned{b[0]} << 8) | b[1];
    const unsigned second = (unsigned{b[2]} << 8) | b[3];
    if (first == 0x3fff || first == 0x2002) return std::nullopt;
    if (first == 0x2001 && (second == 0x0 || second == 0x2 || second == 0x10 || second == 0x20 || second == 0xdb8))
        return std::nullopt;
    std::array<char, 46> out{};
    if (!::inet_ntop(AF_INET6, &address, out.data(), out.size())) return std::nullopt;
    return std::string(out.data());
}

}  // namespace vessik
