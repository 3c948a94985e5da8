#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision/PublicIPv6.h"

namespace vessik {
namespace {

TEST(PublicIPv6, canonicalKeepsOnlyGlobalUnicastOutsideSpecialRanges) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2a01:4f8:0:0:0:0:0:1", "2a01:4f8::1"},
        {"2A01:04F8::0001", "2a01:4f8::1"},
        {"2a01:4f8:0:0:1:0:0:1", "2a01:4f8::1:0:0:1"},
        {"2a01:4f8:1:0:0:1:0:0", "2a01:4f8:1::1:0:0"},
        {"2001:4860::1", "2001:4860::1"},
        {"3ffe::1", "3ffe::1"},
        {"fe80::1%en0", std::nullopt},
        {"2a01:4f8::1%eth0", std::nullopt},
        {"fe80::1", std::nullopt},
        {"fd00::1", std::nullopt},
        {"::1", std::nullopt},
        {"::ffff:1.2.3.4", std::nullopt},
        {"4000::1", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"2002:c000:204::1", std::nullopt},
        {"2001::1", std::nullopt},
        {"2001:2::1", std::nullopt},
        {"2001:10::1", std::nullopt},
        {"2001:20::1", std::nullopt},
        {"2001:30::1", "2001:30::1"},
        {"3fff::1", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"2a01:4f8::1::2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(PublicIPv6::canonical(text), expected) << text;
}

// A hand-built interface list in the system's shape.
class InterfaceList {
public:
    void add(const char* name, const char* address, unsigned flags = IFF_UP) {
        auto& storage = m_addresses.emplace_back();
        storage.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, address, &storage.sin6_addr), 1) << address;
        auto& entry = m_entries.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = reinterpret_cast<struct sockaddr*>(&storage);
    }
    void addWithoutAddress(const char* name) { m_entries.emplace_back().ifa_name = const_cast<char*>(name); }
    void addIPv4(const char* name) {
        auto& storage = m_ipv4.emplace_back();
        storage.sin_family = AF_INET;
        auto& entry = m_entries.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_addr = reinterpret_cast<struct sockaddr*>(&storage);
    }
    const struct ifaddrs* head() {
        for (std::size_t i = 0; i + 1 < m_entries.size(); ++i) m_entries[i].ifa_next = &m_entries[i + 1];
        return m_entries.empty() ? nullptr : &m_entries.front();
    }

private:
    std::deque<struct ifaddrs> m_entries;
    std::deque<struct sockaddr_in6> m_addresses;
    std::deque<struct sockaddr_in> m_ipv4;
};

TEST(PublicIPv6, candidatesSkipVirtualInterfacesAndDuplicates) {
    InterfaceList list;
    list.add("en0", "2a01:4f8:0:0:0:0:0:1");
    list.add("en1", "2a01:4f8::1");
    list.add("en0", "2001:4860::1");
    list.add("en0", "fd00::1");
    list.add("en0", "fe80::1");
    list.add("lo0", "2a02::1");
    list.add("utun3", "2a02::2");
    list.add("bridge100", "2a02::3");
    list.add("vmnet8", "2a02::4");
    list.add("docker0", "2a02::5");
    list.add("veth12", "2a02::6");
    list.add("tap0", "2a02::7");
    list.add("lowpan0", "2a02::8");
    list.add("UTUN0", "2a02::9");
    list.add("eth9", "2a02::a", IFF_UP | IFF_LOOPBACK);
    list.add("eth1", "2a02::b", 0);  // down still counts
    list.addWithoutAddress("eth2");
    list.addIPv4("eth3");
    const std::vector<std::string> expected = {"2001:4860::1", "2a01:4f8::1", "2a02::9", "2a02::b"};
    EXPECT_EQ(PublicIPv6::candidatesFrom(list.head()), expected);
    EXPECT_TRUE(PublicIPv6::candidatesFrom(nullptr).empty());
}

TEST(PublicIPv6, candidatesOfThisMachineAreCanonicalAndSorted) {
    const auto found = PublicIPv6::candidates();
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    for (const auto& address : found) EXPECT_EQ(PublicIPv6::canonical(address), address);
}

}  // namespace
}  // namespace vessik
