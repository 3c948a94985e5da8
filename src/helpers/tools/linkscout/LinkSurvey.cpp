#include "helpers/tools/linkscout/LinkSurvey.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace vessik::linkscout {

namespace {

bool exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// The first line of a small sysfs attribute, without its line feed.
std::string readAttribute(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return {};
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return {};
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

LinkKind classifyLink(const std::string& sysRoot, const std::string& name, unsigned index) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return LinkKind::other;
    const std::string entry = sysRoot + "/class/net/" + name;
    if (readAttribute(entry + "/ifindex") != std::to_string(index)) return LinkKind::other;
    if (exists(entry + "/wireless") || exists(entry + "/phy80211")) return LinkKind::wifi;
    constexpr const char* kEthernetType = "1";
    if (readAttribute(entry + "/type") != kEthernetType) return LinkKind::other;
    if (!exists(entry + "/device")) return LinkKind::other;  // veth, vlan, macvlan, dummy...
    if (exists(entry + "/bridge") || exists(entry + "/tun_flags") || exists(entry + "/bonding")) return LinkKind::other;
    return LinkKind::ethernet;
}

std::vector<Link> surveyLinks(const std::string& sysRoot) {
    std::vector<Link> links;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return links;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        bool known = false;
        for (auto& link : links) {
            if (link.name == entry->ifa_name) known = true;
        }
        if (known) continue;
        Link link;
        link.name = entry->ifa_name;
        link.index = ::if_nametoindex(entry->ifa_name);
        if (link.index == 0) continue;
        link.available = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        link.kind = classifyLink(sysRoot, link.name, link.index);
        links.push_back(std::move(link));
    }
    ::freeifaddrs(list);
    return links;
}

}  // namespace vessik::linkscout
