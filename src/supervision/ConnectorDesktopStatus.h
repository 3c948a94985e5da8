#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/PairingInvitation.h"
#include "supervision/RecordRules.h"

// The status record the peer runtime publishes in "peer-direct-v1/desktop/status.json".
namespace vessik {

struct ConnectorDesktopStatus {
    struct Pairing {
        std::string payload;
        int64_t expiresAtMs = 0;
        // The payload decoded on first use and kept with it: a shown pairing card asks about the
        // same payload every second.
        const std::optional<PairingInvitation>& invitation() const;
        mutable std::optional<std::optional<PairingInvitation>> decoded = std::nullopt;
    };

    struct Bindings {
        struct Device {
            std::string id;
            std::string name;
            std::optional<std::string> environment;  // "device" or "simulator"
            std::optional<std::string> product;      // "vessik" or "dorvo"
            std::optional<bool> online;
        };

        std::string hostDeviceId;
        std::string hostName;
        int64_t pairedDeviceCount = 0;
        std::vector<Device> devices;

        // Listed devices whose environment is exactly "device", in list order.
        std::vector<Device> physicalDevices() const;
        // pairedDeviceCount when every listed device is physical, else the physical ones listed.
        int64_t physicalDeviceCount() const;
    };

    std::string protocol;
    std::string generation;
    std::string runtimeVersion;
    int32_t pid = 0;
    int64_t generatedAtMs = 0;
    int64_t validUntilMs = 0;
    std::string transport;
    bool publicCoordinatorRequired = false;
    bool systemVPNRequired = false;
    bool listenerRunning = false;
    std::optional<int64_t> listenPort;
    std::optional<std::string> hostDeviceId;
    std::optional<std::string> hostKeySha256;
    int64_t globalIPv6CandidateCount = 0;
    std::optional<Pairing> pairing;
    std::optional<std::string> blocker;
    std::optional<Bindings> bindings;

    static constexpr std::string_view kProtocol = "vessik.connector-desktop.status.v1";
    static constexpr std::string_view kTransport = "ipv6_tls_direct";
    static constexpr int64_t kFreshnessMs = 15'000;
    static constexpr int64_t kFutureSkewMs = 5'000;

    // Decodes the record from JSON text; unknown keys are ignored. Throws json::JsonError.
    static ConnectorDesktopStatus decode(std::string_view text);

    // Protocol, identifiers and the time window hold at `now`.
    bool isCurrent(TimePoint now) const;
    // The bindings when every rule on them holds, else nullopt.
    std::optional<Bindings> verifiedBindings() const;

    // The pairing invitation this status offers, when it is valid at `now` and reachable either
    // through one of `availableCandidates` or through the signalling service.
    std::optional<PairingInvitation> validInvitation(TimePoint now,
                                                     const std::vector<std::string>& availableCandidates) const;
    // The payload to copy: only a valid one that is also the one displayed.
    std::optional<std::string> copyablePairingPayload(TimePoint now,
                                                      const std::vector<std::string>& availableCandidates,
                                                      const std::optional<std::string>& displayedPayload) const;
};

}  // namespace vessik
