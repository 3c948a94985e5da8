#include "supervision/PairingInvitation.h"

#include <set>

#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "supervision/PublicIPv6.h"
#include "supervision/SupervisionLog.h"

#ifndef VESSIK_SIGNAL_HOST
#error "VESSIK_SIGNAL_HOST must name the signalling service host"
#endif

namespace vessik {

namespace {

bool isUrlSafeBase64(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool isCapabilityText(std::string_view text) { return text.size() == 43 && isUrlSafeBase64(text); }

std::vector<std::string> stringArray(const json::Json& object, std::string_view key) {
    std::vector<std::string> values;
    for (const auto& item : json::asArray(json::require(object, key), key)) values.push_back(json::asString(item, key));
    return values;
}

PairingInvitation::RemoteDiscovery decodeDiscovery(const json::Json& object) {
    json::asObject(object, "remoteDiscovery");
    PairingInvitation::RemoteDiscovery discovery;
    discovery.protocol = json::requireString(object, "protocol");
    discovery.signalingURL = json::requireString(object, "signalingURL");
    discovery.capability = json::requireString(object, "capability");
    discovery.iceServers = stringArray(object, "iceServers");
    discovery.relayURL = json::optionalString(object, "relayURL");
    return discovery;
}

PairingInvitation decodeInvitation(const json::Json& object) {
    PairingInvitation invitation;
    invitation.protocol = json::requireString(object, "protocol");
    invitation.transport = json::requireString(object, "transport");
    invitation.hostDeviceId = json::requireString(object, "hostDeviceId");
    invitation.hostKeySha256 = json::requireString(object, "hostKeySha256");
    invitation.certificateSha256 = json::requireString(object, "certificateSha256");
    invitation.port = json::requireInteger<int64_t>(object, "port");
    invitation.candidates = stringArray(object, "candidates");
    invitation.invitationId = json::requireString(object, "invitationId");
    invitation.token = json::requireString(object, "token");
    invitation.expiresAtMs = json::requireInteger<int64_t>(object, "expiresAtMs");
    if (const auto* discovery = json::optional(object, "remoteDiscovery"))
        invitation.remoteDiscovery = decodeDiscovery(*discovery);
    return invitation;
}

}  // namespace

const std::string& PairingInvitation::signalingEndpoint() {
    static const std::string endpoint = std::string("wss://") + VESSIK_SIGNAL_HOST + ":10443/vessik/peer-signal/v1";
    return endpoint;
}

const std::string& PairingInvitation::relayEndpoint() {
    static const std::string endpoint = std::string("wss://") + VESSIK_SIGNAL_HOST + ":10443/vessik/peer-relay/v1";
    return endpoint;
}

bool PairingInvitation::RemoteDiscovery::valid() const {
    if (protocol != kDiscoveryProtocol) return false;
    if (signalingURL != signalingEndpoint()) return false;
    if (relayURL && *relayURL != relayEndpoint()) return false;
    if (!isCapabilityText(capability)) return false;
    if (iceServers.size() > 4) return false;
    for (const auto& server : iceServers) {
        if (!server.starts_with("stun:")) return false;
    }
    return true;
}

std::optional<PairingInvitation> PairingInvitation::parse(std::string_view payload, TimePoint now) {
    auto invitation = decode(payload);
    if (!invitation || !invitation->acceptedAt(now)) return std::nullopt;
    return invitation;
}

bool PairingInvitation::acceptedAt(TimePoint now) const {
    const int64_t nowMs = milliseconds(now);
    return expiresAtMs > nowMs && expiresAtMs <= nowMs + kMaxLifetimeMs;
}

std::optional<PairingInvitation> PairingInvitation::decode(std::string_view payload) {
    if (!payload.starts_with(kPayloadPrefix) || payload.size() > kMaxPayloadBytes) return std::nullopt;
    const std::string_view body = payload.substr(kPayloadPrefix.size());
    if (!isUrlSafeBase64(body)) return std::nullopt;
    const auto bytes = encoding::base64UrlDecode(body);
    if (!bytes) return std::nullopt;

    PairingInvitation invitation;
    try {
        invitation = decodeInvitation(json::parseObject(*bytes));
    } catch (const std::exception& error) {  // any decoding failure makes the payload invalid
        qCDebug(lcSupervision) << "pairing invitation refused:" << error.what();
        return std::nullopt;
    }

    if (invitation.protocol != kProtocol) return std::nullopt;
    if (invitation.transport != "ipv6_tls_direct") return std::nullopt;
    if (!isIdForm(invitation.hostDeviceId) || !isIdForm(invitation.invitationId)) return std::nullopt;
    if (!encoding::isLowerHex(invitation.hostKeySha256, 64)) return std::nullopt;
    if (!encoding::isLowerHex(invitation.certificateSha256, 64)) return std::nullopt;
    if (invitation.port < 1 || invitation.port > 65535) return std::nullopt;
    if (invitation.candidates.empty() && !invitation.remoteDiscovery) return std::nullopt;
    if (invitation.remoteDiscovery && !invitation.remoteDiscovery->valid()) return std::nullopt;
    std::set<std::string_view> seen;
    for (const auto& candidate : invitation.candidates) {
        const auto canonical = PublicIPv6::canonical(candidate);
        if (!canonical || *canonical != candidate) return std::nullopt;
        if (!seen.insert(candidate).second) return std::nullopt;
    }
    // The decoder accepts only the canonical text, so a stray bit in the last character fails.
    if (!isCapabilityText(invitation.token)) return std::nullopt;
    const auto token = encoding::base64UrlDecode(invitation.token);
    if (!token || token->size() != 32) return std::nullopt;

    return invitation;
}

}  // namespace vessik
