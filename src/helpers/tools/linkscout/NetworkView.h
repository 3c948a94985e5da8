#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vessik::linkscout {

enum class LinkKind { wifi, ethernet, other };

// One network link as the host reports it; `available` means up with carrier.
struct Link {
    std::string name;
    unsigned index = 0;
    LinkKind kind = LinkKind::other;
    bool available = false;
};

// A default route of the main table: through which link, at what metric.
struct DefaultRoute {
    int family = AF_INET;
    unsigned interfaceIndex = 0;
    uint32_t metric = 0;
};

// What the probe knows of the host's network at one moment.
struct NetworkView {
    std::vector<Link> links;
    std::vector<DefaultRoute> defaultRoutes;
};

// The physical link (Wi-Fi or wired Ethernet) that the host's traffic uses now, or nothing when
// no default route leads through an available link or no physical link is available.
//
// The links that carry an available default route, lowest metric first, make up the current
// path; every other available link follows in index order. Wi-Fi is preferred when the path uses
// it, then Ethernet when the path uses it; otherwise the first available Wi-Fi, then Ethernet.
std::optional<Link> choosePhysicalLink(const NetworkView& view);

}  // namespace vessik::linkscout
