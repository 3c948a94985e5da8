#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision/ConnectorDesktopStatus.h"
#include "supervision/PairingInvitation.h"
#include "supervision/PairingQRCode.h"
#include "supervision/QrDecode.h"
#include "supervision/StatusFixtures.h"

namespace vessik {
namespace {

using test::Json;
using test::kNow;
using test::kNowMs;
using test::payloadOf;

bool accepts(const std::string& payload) { return PairingInvitation::parse(payload, kNow).has_value(); }

// A valid payload whose length in bytes satisfies `fits`, padded with an unknown key.
std::string paddedPayload(const std::function<bool(std::size_t)>& fits) {
    for (std::size_t filler = 0; filler < 3000; ++filler) {
        Json invitation = test::validInvitation();
        invitation["note"] = std::string(filler, 'x');
        const auto payload = payloadOf(invitation);
        if (fits(payload.size())) return payload;
    }
    ADD_FAILURE() << "no filler gives the wanted length";
    return {};
}

struct InvitationCase {
    const char* name;
    std::function<void(Json&)> change;
    bool expected;
};

TEST(PairingInvitation, parseAppliesEveryFieldRule) {
    const std::string sixtyFourUpper(64, 'A');
    const std::vector<InvitationCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"other protocol", [](Json& i) { i["protocol"] = "vessik.peer-ipv6-pairing.v2"; }, false},
        {"other transport", [](Json& i) { i["transport"] = "relay"; }, false},
        {"host device id not in id form", [](Json& i) { i["hostDeviceId"] = "host 1"; }, false},
        {"invitation id not in id form", [](Json& i) { i["invitationId"] = ""; }, false},
        {"upper-case host key", [&](Json& i) { i["hostKeySha256"] = sixtyFourUpper; }, false},
        {"short host key", [](Json& i) { i["hostKeySha256"] = std::string(63, 'a'); }, false},
        {"certificate fingerprint not hex", [](Json& i) { i["certificateSha256"] = std::string(64, 'g'); }, false},
        {"port 0", [](Json& i) { i["port"] = 0; }, false},
        {"port 65535", [](Json& i) { i["port"] = 65535; }, true},
        {"port 65536", [](Json& i) { i["port"] = 65536; }, false},
        {"port as float", [](Json& i) { i["port"] = 10444.0; }, false},
        {"upper-case candidate", [](Json& i) { i["candidates"] = {"2A01:4F8::1"}; }, false},
        {"candidate with leading zeros", [](Json& i) { i["candidates"] = {"2a01:04f8::1"}; }, false},
        {"link-local candidate", [](Json& i) { i["candidates"] = {"fe80::1"}; }, false},
        {"unique-local candidate", [](Json& i) { i["candidates"] = {"fd00::1"}; }, false},
        {"documentation candidate", [](Json& i) { i["candidates"] = {"2001:db8::1"}; }, false},
        {"duplicate candidate", [](Json& i) { i["candidates"] = {"2a01:4f8::1", "2a01:4f8::1"}; }, false},
        {"two candidates", [](Json& i) { i["candidates"] = {"2a01:4f8::1", "2001:4860::1"}; }, true},
        {"no candidates and no discovery", [](Json& i) { i["candidates"] = Json::array(); }, false},
        {"no candidates with discovery",
         [](Json& i) {
             i["candidates"] = Json::array();
             i["remoteDiscovery"] = test::validDiscovery();
         },
         true},
        {"candidates with invalid discovery",
         [](Json& i) {
             i["remoteDiscovery"] = test::validDiscovery();
             i["remoteDiscovery"]["protocol"] = "other";
         },
         false},
        {"discovery null", [](Json& i) { i["remoteDiscovery"] = nullptr; }, true},
        {"token with stray bits", [](Json& i) { i["token"] = test::tokenOf('\x01').substr(0, 42) + "B"; }, false},
        {"token of 42 characters", [](Json& i) { i["token"] = test::tokenOf('\x01').substr(0, 42); }, false},
        {"token of 44 characters", [](Json& i) { i["token"] = test::tokenOf('\x01') + "A"; }, false},
        {"token in standard alphabet", [](Json& i) { i["token"] = std::string(42, '+') + "A"; }, false},
        {"expiry now", [](Json& i) { i["expiresAtMs"] = kNowMs; }, false},
        {"expiry 15 minutes ahead", [](Json& i) { i["expiresAtMs"] = kNowMs + 900'000; }, true},
        {"expiry 1 ms beyond 15 minutes", [](Json& i) { i["expiresAtMs"] = kNowMs + 900'001; }, false},
        {"token missing", [](Json& i) { i.erase("token"); }, false},
        {"candidates as text", [](Json& i) { i["candidates"] = "2a01:4f8::1"; }, false},
    };
    for (const auto& c : cases) {
        Json invitation = test::validInvitation();
        c.change(invitation);
        EXPECT_EQ(accepts(payloadOf(invitation)), c.expected) << c.name;
    }
}

TEST(PairingInvitation, parseAppliesThePayloadTextRules) {
    const std::string body = payloadOf(test::validInvitation()).substr(19);
    EXPECT_TRUE(accepts("vessik://peer-bind/" + body));
    EXPECT_FALSE(accepts("VESSIK://peer-bind/" + body));
    EXPECT_FALSE(accepts("vessik://peer-bound/" + body));
    EXPECT_FALSE(accepts("vessik://peer-bind/"));
    EXPECT_FALSE(accepts(" vessik://peer-bind/" + body));
    EXPECT_FALSE(accepts("vessik://peer-bind/" + body + "\n"));

    // Needs two padding characters when decoded; "=" written out, or the standard alphabet, is refused.
    const auto twoShort = paddedPayload([](std::size_t n) { return (n - 19) % 4 == 2; });
    EXPECT_TRUE(accepts(twoShort));
    EXPECT_FALSE(accepts(twoShort + "=="));
    std::string plus = body;
    std::string slash = body;
    plus[5] = '+';
    slash[5] = '/';
    EXPECT_FALSE(accepts("vessik://peer-bind/" + plus));
    EXPECT_FALSE(accepts("vessik://peer-bind/" + slash));

    // Valid base64url that is not an invitation object.
    EXPECT_FALSE(accepts("vessik://peer-bind/" + encoding::base64UrlEncode("[1,2]")));
    EXPECT_FALSE(accepts("vessik://peer-bind/" + encoding::base64UrlEncode(test::validInvitation().dump() + "x")));
}

TEST(PairingInvitation, payloadSizeLimitIsTheLargestQrSymbol) {
    const auto largest = paddedPayload([](std::size_t n) { return n == 2331; });
    EXPECT_TRUE(accepts(largest));
    const auto tooLarge = paddedPayload([](std::size_t n) { return n == 2333; });
    EXPECT_FALSE(accepts(tooLarge));
}

TEST(PairingInvitation, remoteDiscoveryComparesEndpointsAsWholeTexts) {
    const std::string upperHost = [] {
        std::string url = PairingInvitation::signalingEndpoint();
        for (std::size_t i = 6; i < url.find(':', 6); ++i) url[i] = static_cast<char>(std::toupper(url[i]));
        return url;
    }();
    const std::vector<InvitationCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"other protocol", [](Json& d) { d["protocol"] = "vessik.peer-discovery.v2"; }, false},
        {"signalling URL with trailing slash",
         [](Json& d) { d["signalingURL"] = PairingInvitation::signalingEndpoint() + "/"; }, false},
        {"signalling URL with upper-case host", [&](Json& d) { d["signalingURL"] = upperHost; }, false},
        {"relay URL absent", [](Json& d) { d.erase("relayURL"); }, true},
        {"relay URL is the signalling URL", [](Json& d) { d["relayURL"] = PairingInvitation::signalingEndpoint(); },
         false},
        {"capability of 42 characters", [](Json& d) { d["capability"] = std::string(42, 'c'); }, false},
        {"capability with padding", [](Json& d) { d["capability"] = std::string(42, 'c') + "="; }, false},
        {"no ice servers", [](Json& d) { d["iceServers"] = Json::array(); }, true},
        {"four ice servers", [](Json& d) { d["iceServers"] = {"stun:a", "stun:b", "stun:c", "stun:d"}; }, true},
        {"five ice servers", [](Json& d) { d["iceServers"] = {"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"}; },
         false},
        {"turn server", [](Json& d) { d["iceServers"] = {"turn:a"}; }, false},
    };
    for (const auto& c : cases) {
        Json invitation = test::validInvitation();
        invitation["candidates"] = Json::array();
        invitation["remoteDiscovery"] = test::validDiscovery();
        c.change(invitation["remoteDiscovery"]);
        EXPECT_EQ(accepts(payloadOf(invitation)), c.expected) << c.name;
    }
    EXPECT_EQ(PairingInvitation::signalingEndpoint(), "wss://" VESSIK_SIGNAL_HOST ":10443/vessik/peer-signal/v1");
    EXPECT_EQ(PairingInvitation::relayEndpoint(), "wss://" VESSIK_SIGNAL_HOST ":10443/vessik/peer-relay/v1");
}

const std::vector<std::string> kHere = {test::kPublicAddress};

TEST(PairingInvitation, validInvitationTiesThePayloadToTheStatus) {
    const std::vector<InvitationCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"status not current", [](Json& s) { s["validUntilMs"] = kNowMs; }, false},
        {"listener not running", [](Json& s) { s["listenerRunning"] = false; }, false},
        {"no pairing block", [](Json& s) { s.erase("pairing"); }, false},
        {"pairing expiry 1 ms off",
         [](Json& s) { s["pairing"]["expiresAtMs"] = s["pairing"]["expiresAtMs"].get<int64_t>() + 1; }, false},
        {"status without host key", [](Json& s) { s.erase("hostKeySha256"); }, false},
        {"status with other host key", [](Json& s) { s["hostKeySha256"] = std::string(64, 'c'); }, false},
        {"status without host device id", [](Json& s) { s.erase("hostDeviceId"); }, false},
        {"status with other host device id", [](Json& s) { s["hostDeviceId"] = "host-2"; }, false},
        {"invalid payload", [](Json& s) { s["pairing"]["payload"] = "vessik://peer-bind/AAAA"; }, false},
    };
    for (const auto& c : cases) {
        Json record = test::validStatus();
        c.change(record);
        EXPECT_EQ(ConnectorDesktopStatus::decode(record.dump()).validInvitation(kNow, kHere).has_value(), c.expected)
            << c.name;
    }
}

TEST(PairingInvitation, validInvitationNeedsAnAddressHereOrTheSignallingService) {
    const auto status = [](const Json& invitation) {
        Json record = test::validStatus();
        record["pairing"]["payload"] = payloadOf(invitation);
        return ConnectorDesktopStatus::decode(record.dump());
    };
    const Json direct = test::validInvitation();
    EXPECT_TRUE(status(direct).validInvitation(kNow, kHere));
    EXPECT_FALSE(status(direct).validInvitation(kNow, {}));
    EXPECT_FALSE(status(direct).validInvitation(kNow, {"2a01:4f8::2"}));

    Json discoverable = direct;
    discoverable["remoteDiscovery"] = test::validDiscovery();
    EXPECT_TRUE(status(discoverable).validInvitation(kNow, {}));

    Json remoteOnly = discoverable;
    remoteOnly["candidates"] = Json::array();
    const auto invitation = status(remoteOnly).validInvitation(kNow, kHere);
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->hostKeySha256, test::kHostKey);
    EXPECT_TRUE(invitation->remoteDiscovery && invitation->remoteDiscovery->valid());
}

TEST(PairingInvitation, onlyTheDisplayedValidPayloadIsCopyable) {
    const auto status = ConnectorDesktopStatus::decode(test::validStatus().dump());
    const auto shown = status.pairing->payload;
    EXPECT_EQ(status.copyablePairingPayload(kNow, kHere, shown), shown);
    EXPECT_FALSE(status.copyablePairingPayload(kNow, kHere, std::nullopt));
    EXPECT_FALSE(status.copyablePairingPayload(kNow, kHere, payloadOf(test::validInvitation(kNowMs + 300'000))));
    EXPECT_FALSE(status.copyablePairingPayload(kNow, {}, shown));
    EXPECT_FALSE(status.copyablePairingPayload(test::atMs(kNowMs + 20'000), kHere, shown));
}

TEST(PairingQRCode, rendersOnePixelPerModuleAndDecodesToThePayload) {
    const auto payload = payloadOf(test::validInvitation());
    const auto image = PairingQRCode::image(payload, kNow);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), image->height());
    const int modules = image->width() - 2 * PairingQRCode::kQuietZoneModules;
    EXPECT_EQ((modules - 17) % 4, 0) << "a QR symbol is 17 + 4 * version modules wide";
    EXPECT_EQ(test::decodeQr(*image), payload);
    // The quiet zone is light, the finder pattern's corner dark.
    EXPECT_EQ(qGray(image->pixel(0, 0)), 255);
    EXPECT_EQ(qGray(image->pixel(PairingQRCode::kQuietZoneModules, PairingQRCode::kQuietZoneModules)), 0);
}

TEST(PairingQRCode, largestPayloadFillsTheLargestSymbol) {
    const auto payload = paddedPayload([](std::size_t n) { return n == 2331; });
    const auto image = PairingQRCode::image(payload, kNow);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 177 + 2 * PairingQRCode::kQuietZoneModules);  // version 40
    EXPECT_EQ(test::decodeQr(*image), payload);
}

TEST(PairingQRCode, refusesExpiredOrMalformedPayloads) {
    const auto payload = payloadOf(test::validInvitation(kNowMs + 1'000));
    EXPECT_TRUE(PairingQRCode::image(payload, kNow));
    EXPECT_FALSE(PairingQRCode::image(payload, test::atMs(kNowMs + 1'000)));
    EXPECT_FALSE(PairingQRCode::image("vessik://peer-bind/AAAA", kNow));
    EXPECT_FALSE(PairingQRCode::image("hello", kNow));
}

}  // namespace
}  // namespace vessik
