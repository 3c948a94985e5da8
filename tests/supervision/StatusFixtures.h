#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Encoding.h"
#include "supervision/PairingInvitation.h"
#include "supervision/RecordRules.h"

// Records that pass every rule at kNow; tests change one field at a time.
namespace vessik::test {

using Json = nlohmann::json;

inline constexpr int64_t kNowMs = 1'800'000'000'000;
inline const TimePoint kNow{std::chrono::milliseconds(kNowMs)};
inline TimePoint atMs(int64_t ms) { return TimePoint{std::chrono::milliseconds(ms)}; }

inline const std::string kHostId = "host-1";
inline const std::string kHostKey(64, 'a');
inline const std::string kPublicAddress = "2a01:4f8::1";

inline std::string tokenOf(char byte) { return encoding::base64UrlEncode(std::string(32, byte)); }

inline Json validDiscovery() {
    return {{"protocol", "vessik.peer-discovery.v1"},
            {"signalingURL", PairingInvitation::signalingEndpoint()},
            {"capability", tokenOf('\x02')},
            {"iceServers", Json::array({"stun:stun.example.net:3478"})},
            {"relayURL", PairingInvitation::relayEndpoint()}};
}

inline Json validInvitation(int64_t expiresAtMs = kNowMs + 600'000) {
    return {{"protocol", "vessik.peer-ipv6-pairing.v1"},
            {"transport", "ipv6_tls_direct"},
            {"hostDeviceId", kHostId},
            {"hostKeySha256", kHostKey},
            {"certificateSha256", std::string(64, 'b')},
            {"port", 10444},
            {"candidates", Json::array({kPublicAddress})},
            {"invitationId", "inv-1"},
            {"token", tokenOf('\x01')},
            {"expiresAtMs", expiresAtMs}};
}

inline std::string payloadOf(const Json& invitation) {
    return "vessik://peer-bind/" + encoding::base64UrlEncode(invitation.dump());
}

inline Json validStatus(int64_t nowMs = kNowMs, int pid = static_cast<int>(::getpid())) {
    const Json invitation = validInvitation(nowMs + 600'000);
    return {
        {"protocol", "vessik.connector-desktop.status.v1"},
        {"generation", "gen-1"},
        {"runtimeVersion", "1.0.0"},
        {"pid", pid},
        {"generatedAtMs", nowMs - 1'000},
        {"validUntilMs", nowMs + 14'000},
        {"transport", "ipv6_tls_direct"},
        {"publicCoordinatorRequired", false},
        {"systemVPNRequired", false},
        {"listenerRunning", true},
        {"listenPort", 10444},
        {"hostDeviceId", kHostId},
        {"hostKeySha256", kHostKey},
        {"globalIPv6CandidateCount", 1},
        {"pairing", {{"payload", payloadOf(invitation)}, {"expiresAtMs", nowMs + 600'000}}},
        {"bindings",
         {{"hostDeviceId", kHostId},
          {"hostName", "工作室的 Mac"},
          {"pairedDeviceCount", 1},
          {"devices",
           Json::array({{{"id", "phone-1"}, {"name", "手机"}, {"environment", "device"}, {"product", "vessik"}}})}}}};
}

}  // namespace vessik::test
