#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/RecordRules.h"

// The one-time pairing invitation behind the QR code and the copied pairing text.
namespace vessik {

struct PairingInvitation {
    // Reachability through the signalling service.
    struct RemoteDiscovery {
        std::string protocol;
        std::string signalingURL;
        std::string capability;
        std::vector<std::string> iceServers;
        std::optional<std::string> relayURL;

        bool valid() const;
        bool operator==(const RemoteDiscovery&) const = default;
    };

    std::string protocol;
    std::string transport;
    std::string hostDeviceId;
    std::string hostKeySha256;
    std::string certificateSha256;
    int64_t port = 0;
    std::vector<std::string> candidates;
    std::string invitationId;
    std::string token;
    int64_t expiresAtMs = 0;
    std::optional<RemoteDiscovery> remoteDiscovery;

    bool operator==(const PairingInvitation&) const = default;

    static constexpr std::string_view kProtocol = "vessik.peer-ipv6-pairing.v1";
    static constexpr std::string_view kDiscoveryProtocol = "vessik.peer-discovery.v1";
    static constexpr std::string_view kPayloadPrefix = "vessik://peer-bind/";
    // Byte capacity of the largest QR symbol at error correction level M.
    static constexpr std::size_t kMaxPayloadBytes = 2331;
    static constexpr int64_t kMaxLifetimeMs = 900'000;

    // The invitation when the payload and every field pass, else nullopt.
    static std::optional<PairingInvitation> parse(std::string_view payload, TimePoint now);
    // `parse` without the checks against the clock, which `acceptedAt` makes.
    static std::optional<PairingInvitation> decode(std::string_view payload);
    bool acceptedAt(TimePoint now) const;

    // "wss://<service host>:10443/vessik/peer-signal/v1" and ".../peer-relay/v1".
    static const std::string& signalingEndpoint();
    static const std::string& relayEndpoint();
};

}  // namespace vessik
