#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/tools/linkscout/LinkSurvey.h"
#include "helpers/tools/linkscout/RouteDump.h"
#include "support/TempDir.h"

namespace vessik::linkscout {
namespace {

namespace fs = std::filesystem;

// A sysfs root holding class/net entries built from a few named parts.
class SysRoot {
public:
    void link(const std::string& name, unsigned index, const std::string& type, const std::vector<std::string>& parts) {
        const std::string entry = "class/net/" + name;
        fs::create_directories(m_dir.file(entry));
        m_dir.write(entry + "/ifindex", std::to_string(index) + "\n");
        m_dir.write(entry + "/type", type + "\n");
        for (const auto& part : parts) fs::create_directories(m_dir.file(entry + "/" + part));
    }
    const std::string& path() const { return m_dir.path(); }

private:
    test::TempDir m_dir;
};

TEST(LinkSurvey, classifiesLinksFromTheirSysfsEntries) {
    SysRoot sys;
    sys.link("wlan0", 3, "1", {"device", "wireless", "phy80211"});
    sys.link("wlp2s0", 4, "1", {"device", "phy80211"});
    sys.link("wlold", 5, "1", {"wireless"});
    sys.link("eth0", 2, "1", {"device"});
    sys.link("veth0", 6, "1", {});
    sys.link("br0", 7, "1", {"bridge"});
    sys.link("br1", 8, "1", {"device", "bridge"});
    sys.link("tap0", 9, "1", {"device", "tun_flags"});
    sys.link("tun0", 10, "65534", {"tun_flags"});
    sys.link("bond0", 11, "1", {"device", "bonding"});
    sys.link("eth0.5", 12, "1", {});
    sys.link("ib0", 13, "32", {"device"});
    sys.link("moved", 99, "1", {"device"});

    const struct {
        const char* name;
        unsigned index;
        LinkKind kind;
    } table[] = {
        {"wlan0", 3, LinkKind::wifi},        {"wlp2s0", 4, LinkKind::wifi},   {"wlold", 5, LinkKind::wifi},
        {"eth0", 2, LinkKind::ethernet},     {"veth0", 6, LinkKind::other},   {"br0", 7, LinkKind::other},
        {"br1", 8, LinkKind::other},         {"tap0", 9, LinkKind::other},    {"tun0", 10, LinkKind::other},
        {"bond0", 11, LinkKind::other},      {"eth0.5", 12, LinkKind::other}, {"ib0", 13, LinkKind::other},
        {"moved", 14, LinkKind::other},      {"absent", 15, LinkKind::other}, {"..", 1, LinkKind::other},
        {"../net/eth0", 2, LinkKind::other},
    };
    for (const auto& row : table) EXPECT_EQ(classifyLink(sys.path(), row.name, row.index), row.kind) << row.name;
}

// One RTM_NEWROUTE message with the given header fields and attributes.
class RouteMessages {
public:
    RouteMessages& route(uint8_t family, uint8_t dstLength, uint8_t type, uint8_t table,
                         const std::vector<std::pair<uint16_t, std::string>>& attributes, uint32_t sequence = 1) {
        std::string body(NLMSG_ALIGN(sizeof(rtmsg)), '\0');
        rtmsg header{};
        header.rtm_family = family;
        header.rtm_dst_len = dstLength;
        header.rtm_type = type;
        header.rtm_table = table;
        std::memcpy(body.data(), &header, sizeof header);
        for (const auto& [kind, payload] : attributes) {
            rtattr attribute{};
            attribute.rta_type = kind;
            attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
            std::string bytes(RTA_SPACE(payload.size()), '\0');
            std::memcpy(bytes.data(), &attribute, sizeof attribute);
            std::memcpy(bytes.data() + RTA_LENGTH(0), payload.data(), payload.size());
            body += bytes;
        }
        return message(RTM_NEWROUTE, body, sequence);
    }
    RouteMessages& message(uint16_t type, const std::string& body, uint32_t sequence = 1) {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence;
        std::string bytes(NLMSG_SPACE(body.size()), '\0');
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + NLMSG_HDRLEN, body.data(), body.size());
        m_bytes += bytes;
        return *this;
    }
    RouteMessages& done() { return message(NLMSG_DONE, std::string(4, '\0')); }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

std::string nexthops(const std::vector<int>& indexes) {
    std::string out;
    for (int index : indexes) {
        rtnexthop hop{};
        hop.rtnh_len = sizeof hop;
        hop.rtnh_ifindex = index;
        out.append(reinterpret_cast<const char*>(&hop), sizeof hop);
    }
    return out;
}

DumpProgress parse(const RouteMessages& messages, std::vector<DefaultRoute>& routes) {
    const auto& bytes = messages.bytes();
    return parseRouteMessages(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1, routes);
}

TEST(RouteDump, keepsOnlyUnicastDefaultRoutesOfTheMainTable) {
    RouteMessages messages;
    messages.route(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {{RTA_OIF, u32(2)}, {RTA_PRIORITY, u32(100)}})
        .route(AF_INET6, 0, RTN_UNICAST, RT_TABLE_UNSPEC, {{RTA_TABLE, u32(RT_TABLE_MAIN)}, {RTA_OIF, u32(3)}})
        .route(AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN, {{RTA_OIF, u32(4)}})
        .route(AF_INET6, 0, RTN_UNREACHABLE, RT_TABLE_MAIN, {{RTA_OIF, u32(1)}})
        .route(AF_INET, 0, RTN_UNICAST, RT_TABLE_LOCAL, {{RTA_OIF, u32(5)}})
        .route(AF_INET, 0, RTN_UNICAST, RT_TABLE_UNSPEC, {{RTA_TABLE, u32(100)}, {RTA_OIF, u32(6)}})
        .route(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {{RTA_OIF, u32(7)}}, 2)
        .route(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {{RTA_MULTIPATH, nexthops({8, 9})}})
        .done();
    std::vector<DefaultRoute> routes;
    ASSERT_EQ(parse(messages, routes), DumpProgress::done);
    std::vector<unsigned> indexes;
    for (const auto& route : routes) indexes.push_back(route.interfaceIndex);
    EXPECT_EQ(indexes, (std::vector<unsigned>{2, 3, 8, 9}));
    EXPECT_EQ(routes[0].metric, 100u);
    EXPECT_EQ(routes[1].family, AF_INET6);
}

TEST(RouteDump, aTruncatedOrFailedDumpIsNotAnAnswer) {
    RouteMessages messages;
    messages.route(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {{RTA_OIF, u32(2)}});
    std::vector<DefaultRoute> routes;
    EXPECT_EQ(parse(messages, routes), DumpProgress::more);

    std::string cut = messages.bytes();
    cut.resize(cut.size() - 4);
    routes.clear();
    EXPECT_EQ(parseRouteMessages(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), 1, routes),
              DumpProgress::failed);

    RouteMessages failed;
    failed.message(NLMSG_ERROR, std::string(20, '\0'));
    EXPECT_EQ(parse(failed, routes), DumpProgress::failed);
}

}  // namespace
}  // namespace vessik::linkscout
