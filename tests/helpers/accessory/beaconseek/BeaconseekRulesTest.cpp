/*
 * Checks the helper's rules directly, with no network, bus or child process. candidatesOf turns
 * one resolved service into nothing, if it is no accessory, or into a list with one candidate per
 * usable address. Browser admits services by name, keeps the candidates of those that resolve,
 * drops those removed and joins the rest in finish. encodeCandidates then writes such a list as
 * JSON text. Tests start from a valid service and spoil one part of it, and they share only
 * constants.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/accessory/beaconseek/AccessoryCandidate.h"
#include "helpers/accessory/beaconseek/Browser.h"
#include "helpers/accessory/beaconseek/CandidateList.h"

namespace vessik::beaconseek {
namespace {

// The parentheses matter: with braces this would be a string of two characters instead of 64 times
// 'a'.
const std::string kFingerprint(64, 'a');

ResolvedService accessory(std::string name, std::vector<std::string> addresses) {
    ResolvedService service;
    service.instanceName = std::move(name);
    service.port = kAccessoryPort;
    service.txt = std::vector<std::string>{"v=2", "fp=" + kFingerprint};
    for (const auto& address : addresses) service.addresses.push_back(ipv4SocketAddress(address, kAccessoryPort));
    return service;
}

// Order is kept, so comparing the result with a list checks the order of the candidates too.
std::vector<std::string> addressesOf(const std::vector<Candidate>& candidates) {
    std::vector<std::string> addresses;
    for (const auto& candidate : candidates) addresses.push_back(candidate.address);
    return addresses;
}

SocketAddressBytes ipv6Entry() {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(kAccessoryPort);
    ::inet_pton(AF_INET6, "fd00::1", &ipv6.sin6_addr);
    // The length is passed because the structure contains zero bytes, at which a plain C string
    // would end.
    return SocketAddressBytes(reinterpret_cast<const char*>(&ipv6), sizeof ipv6);
}

TEST(AccessoryCandidate, keepsAServiceWithThePortVersionAndFingerprint) {
    const auto candidates = candidatesOf(accessory("Halk 厨房", {"192.168.1.20"}));
    ASSERT_TRUE(candidates.has_value());
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_EQ(candidates->front(), (Candidate{"Halk 厨房", kFingerprint, "192.168.1.20"}));
}

// Each row has a good name and a usable address, so only its port or TXT data can cause the
// refusal. The value without fp characters from ASCII is 62 + 2 = 64 bytes long, so counting bytes
// alone would let it through. Lengths 63 and 65 test both sides of the limit.
TEST(AccessoryCandidate, ignoresServicesThatAreNoAccessory) {
    const struct {
        const char* why;
        uint16_t port;
        std::optional<std::vector<std::string>> txt;
    } table[] = {
        {"another port", 17466, std::vector<std::string>{"v=2", "fp=" + kFingerprint}},
        {"no TXT data", kAccessoryPort, std::nullopt},
        {"no v", kAccessoryPort, std::vector<std::string>{"fp=" + kFingerprint}},
        {"v is 3", kAccessoryPort, std::vector<std::string>{"v=3", "fp=" + kFingerprint}},
        {"v with a leading zero", kAccessoryPort, std::vector<std::string>{"v=02", "fp=" + kFingerprint}},
        {"v with a trailing space", kAccessoryPort, std::vector<std::string>{"v=2 ", "fp=" + kFingerprint}},
        {"v without a value", kAccessoryPort, std::vector<std::string>{"v", "fp=" + kFingerprint}},
        {"no fp", kAccessoryPort, std::vector<std::string>{"v=2"}},
        {"fp of 63 characters", kAccessoryPort, std::vector<std::string>{"v=2", "fp=" + std::string(63, 'a')}},
        {"fp of 65 characters", kAccessoryPort, std::vector<std::string>{"v=2", "fp=" + std::string(65, 'a')}},
        {"fp in upper case", kAccessoryPort, std::vector<std::string>{"v=2", "fp=" + std::string(64, 'A')}},
        {"fp not hexadecimal", kAccessoryPort, std::vector<std::string>{"v=2", "fp=" + std::string(64, 'g')}},
        {"fp not ASCII", kAccessoryPort, std::vector<std::string>{"v=2", "fp=" + std::string(62, 'a') + "\xc3\xa9"}},
        {"key in another case", kAccessoryPort, std::vector<std::string>{"V=2", "fp=" + kFingerprint}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.why);
        auto service = accessory("Halk", {"10.0.0.1"});
        service.port = row.port;
        service.txt = row.txt;
        // No value means "not an accessory", which differs from an accessory whose list is empty.
        EXPECT_FALSE(candidatesOf(service).has_value());
    }
}

TEST(AccessoryCandidate, cutsTheNameToEightyCharactersAndRefusesControlsInThem) {
    const std::string hundred(100, 'h');
    auto kept = candidatesOf(accessory(hundred, {"10.0.0.1"}));
    ASSERT_TRUE(kept && kept->size() == 1);
    EXPECT_EQ(kept->front().displayName, std::string(80, 'h'));

    // Characters, not bytes: eighty two-byte letters stay whole.
    std::string wide;
    for (int i = 0; i < 90; ++i) wide += "é";
    kept = candidatesOf(accessory(wide, {"10.0.0.1"}));
    ASSERT_TRUE(kept && kept->size() == 1);
    // Ninety letters of two bytes are cut to eighty, which is 160 bytes. A cut at 80 bytes would
    // keep only forty letters.
    EXPECT_EQ(kept->front().displayName.size(), 160u);

    // A control character after the eightieth is cut away with the rest.
    kept = candidatesOf(accessory(std::string(80, 'h') + "\n", {"10.0.0.1"}));
    // The name is cut before it is checked: the line feed is character 81 and is gone by then.
    ASSERT_TRUE(kept && kept->size() == 1);

    // The tab is character 80, the last one kept, so it still counts, unlike the line feed above.
    // The other names hold a line feed, a zero-width space (U+200B), nothing at all, or the delete
    // character.
    for (const std::string& name : {std::string("Halk\nOne"), std::string("Halk\xe2\x80\x8bOne"), std::string(),
                                    std::string(79, 'h') + "\t", std::string("\x7f")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(candidatesOf(accessory(name, {"10.0.0.1"})).has_value());
    }
}

TEST(AccessoryCandidate, keepsTheFirstEightDistinctIpv4AddressesOnTheAccessoryPort) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("10.0.0." + std::to_string(i));
    auto service = accessory("Halk", twelve);
    // A repeated address, an IPv6 one, one on another port and a short entry change nothing.
    service.addresses.insert(service.addresses.begin() + 1, ipv4SocketAddress("10.0.0.1", kAccessoryPort));
    service.addresses.insert(service.addresses.begin() + 2, ipv6Entry());
    service.addresses.insert(service.addresses.begin() + 3, ipv4SocketAddress("10.9.9.9", 80));
    // An IPv4 socket address takes 16 bytes, so 15 is one too few to be read as one.
    service.addresses.insert(service.addresses.begin() + 4, service.addresses.back().substr(0, 15));
    const auto candidates = candidatesOf(service);
    ASSERT_TRUE(candidates.has_value());
    EXPECT_EQ(addressesOf(*candidates), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                                  "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}));
}

// The service still counts as an accessory, so the result is present but empty. Browser relies on
// the difference when a service resolves again.
TEST(AccessoryCandidate, anAccessoryWithoutUsableAddressesOffersAnEmptyList) {
    auto service = accessory("Halk", {});
    service.addresses.push_back(ipv6Entry());
    const auto candidates = candidatesOf(service);
    ASSERT_TRUE(candidates.has_value());
    EXPECT_TRUE(candidates->empty());
}

TEST(DiscoveryBrowser, resolvesAtMostThirtyTwoServicesAndAFreedPlaceGoesToTheNextFound) {
    Browser browser;
    // s0 to s31 take all 32 places. After that a new name is refused as full, while a name already
    // admitted is still reported as known.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(browser.serviceFound("s" + std::to_string(i)), Browser::Found::admitted);
    EXPECT_EQ(browser.serviceFound("s32"), Browser::Found::full);
    EXPECT_EQ(browser.serviceFound("s5"), Browser::Found::known);

    // s32 was never admitted, so its resolution must leave no trace in the result.
    browser.serviceResolved("s32", accessory("ignored", {"10.0.0.32"}));
    // Removing s0 frees one place. s33, the next service found, takes it, and s34 meets a full
    // table again.
    browser.serviceRemoved("s0");
    EXPECT_FALSE(browser.resolving("s0"));
    EXPECT_EQ(browser.serviceFound("s33"), Browser::Found::admitted);
    EXPECT_EQ(browser.serviceFound("s34"), Browser::Found::full);
    EXPECT_FALSE(browser.resolving("s32"));  // the one ignored earlier is not revisited
    browser.serviceResolved("s33", accessory("late", {"10.0.0.33"}));
    // The other admitted services never resolved, so they hold places but add no addresses.
    EXPECT_EQ(addressesOf(browser.finish()), std::vector<std::string>{"10.0.0.33"});
}

TEST(DiscoveryBrowser, aRemovedServiceLeavesTheResultEvenAfterItResolved) {
    Browser browser;
    browser.serviceFound("a");
    browser.serviceFound("b");
    browser.serviceResolved("a", accessory("A", {"10.0.0.1"}));
    browser.serviceResolved("b", accessory("B", {"10.0.0.2"}));
    // Removal must also discard candidates already stored, not just stop a resolution that is
    // pending.
    browser.serviceRemoved("a");
    EXPECT_EQ(addressesOf(browser.finish()), std::vector<std::string>{"10.0.0.2"});
}

TEST(DiscoveryBrowser, aLaterResolutionReplacesTheServicesEntryButAFailedOneKeepsIt) {
    Browser browser;
    browser.serviceFound("a");
    browser.serviceResolved("a", accessory("A", {"10.0.0.1"}));
    browser.serviceResolved("a", accessory("A", {"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(addressesOf(browser.finish()), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    // With v=1 this is no accessory, so candidatesOf gives no value and the earlier entry stays.
    // finish can be called repeatedly, with further resolutions in between.
    auto broken = accessory("A", {"10.0.0.4"});
    broken.txt = std::vector<std::string>{"v=1"};
    browser.serviceResolved("a", broken);
    EXPECT_EQ(addressesOf(browser.finish()), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    // This one is a valid accessory with no address. Its empty list does replace the earlier
    // entry, which leaves nothing.
    browser.serviceResolved("a", accessory("A", {}));
    EXPECT_TRUE(browser.finish().empty());
}

TEST(DiscoveryBrowser, fiveServicesOfEightAddressesGiveThirtyTwoAndNoMore) {
    Browser browser;
    for (int s = 0; s < 5; ++s) {
        std::vector<std::string> eight;
        // The last number stays between 0 and 7, a single digit, so comparing addresses as text
        // below agrees with their numeric order.
        for (int a = 0; a < 8; ++a) eight.push_back("10.0." + std::to_string(s) + "." + std::to_string(a));
        const std::string name = "s" + std::to_string(s);
        browser.serviceFound(name);
        browser.serviceResolved(name, accessory(name, eight));
    }
    const auto all = browser.finish();
    // Five services of eight addresses offer 40 candidates, of which finish returns 32.
    EXPECT_EQ(all.size(), 32u);
    // Within one service the address order holds.
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (all[i].displayName == all[i - 1].displayName) {
            // Only neighbours of the same service are compared; the order between services is left
            // open.
            EXPECT_LT(all[i - 1].address, all[i].address);
        }
    }
}

TEST(DiscoveryBrowser, remembersThatTheSearchFailed) {
    Browser browser;
    browser.serviceFound("a");
    browser.serviceResolved("a", accessory("A", {"10.0.0.1"}));
    EXPECT_FALSE(browser.failed());
    // The failure is kept apart from the candidates, so it is reported even though a service has
    // already resolved.
    browser.searchNotStarted();
    EXPECT_TRUE(browser.failed());
}

TEST(CandidateList, writesACompactArrayWithTheThreeKeys) {
    EXPECT_EQ(encodeCandidates({}), "[]");
    const auto text = encodeCandidates({{"Halk/1 \"x\"", kFingerprint, "10.0.0.1"}});
    ASSERT_TRUE(text.has_value());
    // Keys come in alphabetical order without spaces. The quotation marks in the name are escaped,
    // but the slash is not.
    EXPECT_EQ(*text,
              R"([{"address":"10.0.0.1","displayName":"Halk/1 \"x\"","halkFingerprint":")" + kFingerprint + R"("}])");
    // The byte 0xff can't occur in UTF-8, so the whole list is refused instead of being written
    // with an altered name.
    EXPECT_FALSE(encodeCandidates({{"bad \xff", kFingerprint, "10.0.0.1"}}).has_value());
}

}  // namespace
}  // namespace vessik::beaconseek
