#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/tools/linkscout/NetworkView.h"

namespace vessik::linkscout {
namespace {

Link wifi(const char* name, unsigned index, bool available = true) { return {name, index, LinkKind::wifi, available}; }
Link wired(const char* name, unsigned index, bool available = true) {
    return {name, index, LinkKind::ethernet, available};
}
Link virtualLink(const char* name, unsigned index) { return {name, index, LinkKind::other, true}; }
DefaultRoute v4(unsigned index, uint32_t metric = 0) { return {AF_INET, index, metric}; }
DefaultRoute v6(unsigned index, uint32_t metric = 0) { return {AF_INET6, index, metric}; }

struct ChoiceCase {
    const char* behaviour;
    NetworkView view;
    std::optional<std::string> chosen;  // nothing: exit 2
};

TEST(LinkChoice, followsTheCurrentPathAndFallsBackToPhysicalLinks) {
    const std::vector<ChoiceCase> table = {
        {"wifi in use while ethernet is plugged in too",
         {{wired("eth0", 2), wifi("wlan0", 3)}, {v4(3, 600), v4(2, 100)}},
         "wlan0"},
        {"only wired ethernet in use", {{wired("eth0", 2), wired("eth1", 4)}, {v4(4)}}, "eth1"},
        {"ethernet path, wifi up but unused", {{wifi("wlan0", 3), wired("eth0", 2)}, {v4(2)}}, "eth0"},
        {"path through a tunnel while wifi is available",
         {{virtualLink("tun0", 9), wired("eth0", 2), wifi("wlan0", 3)}, {v4(9)}},
         "wlan0"},
        {"path through a tunnel, only ethernet available",
         {{virtualLink("tun0", 9), wired("eth0", 2)}, {v4(9)}},
         "eth0"},
        {"path through a veth with no physical link", {{virtualLink("veth0", 5)}, {v4(5)}}, std::nullopt},
        {"no default route: the path is not satisfied", {{wired("eth0", 2), wifi("wlan0", 3)}, {}}, std::nullopt},
        {"default route through a link that is down",
         {{wired("eth0", 2, false), wifi("wlan0", 3)}, {v4(2)}},
         std::nullopt},
        {"default route through a link that no longer exists", {{wired("eth0", 2)}, {v4(7)}}, std::nullopt},
        {"an IPv6-only default route counts", {{wired("eth0", 2)}, {v6(2)}}, "eth0"},
        {"two wired paths: the lower metric first",
         {{wired("eth0", 2), wired("eth1", 4)}, {v4(2, 200), v4(4, 100)}},
         "eth1"},
        {"equal metrics: IPv4 before IPv6", {{wired("eth0", 2), wired("eth1", 4)}, {v6(2, 100), v4(4, 100)}}, "eth1"},
        {"fallback wifi is the lowest index among unused ones",
         {{virtualLink("tun0", 9), wifi("wlan1", 7), wifi("wlan0", 3)}, {v4(9)}},
         "wlan0"},
        {"unavailable wifi is never a fallback",
         {{virtualLink("tun0", 9), wifi("wlan0", 3, false), wired("eth0", 2)}, {v4(9)}},
         "eth0"},
        {"a link of index 0 is never printed", {{wired("eth0", 0)}, {v4(0)}}, std::nullopt},
    };
    for (const auto& row : table) {
        const auto chosen = choosePhysicalLink(row.view);
        if (row.chosen) {
            ASSERT_TRUE(chosen.has_value()) << row.behaviour;
            EXPECT_EQ(chosen->name, *row.chosen) << row.behaviour;
        } else {
            EXPECT_FALSE(chosen.has_value()) << row.behaviour << ": chose " << chosen->name;
        }
    }
}

TEST(LinkChoice, keepsTheChosenLinksIndexAndKind) {
    const auto chosen = choosePhysicalLink({{wired("enp3s0", 2), wifi("wlp2s0", 3)}, {v4(3)}});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->index, 3u);
    EXPECT_EQ(chosen->kind, LinkKind::wifi);
}

}  // namespace
}  // namespace vessik::linkscout
