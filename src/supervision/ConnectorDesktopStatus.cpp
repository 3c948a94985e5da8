/*
 * Turns the runtime's JSON status into a typed record and judges which parts of it can be used at
 * a given moment. decode looks at keys and types and throws on a bad shape; the values are judged
 * later by methods that answer false or nullopt instead. validInvitation includes the isCurrent
 * test, and copyablePairingPayload builds on validInvitation. verifiedBindings does not look at
 * the time, so a caller that needs fresh bindings has to ask isCurrent as well.
 */
#include "supervision/ConnectorDesktopStatus.h"

#include <algorithm>
#include <set>

#include "common/StrictJson.h"

namespace vessik {

namespace {

// asObject is called for its check alone; its result is dropped.
ConnectorDesktopStatus::Bindings::Device decodeDevice(const json::Json& object) {
    json::asObject(object, "devices");
    ConnectorDesktopStatus::Bindings::Device device;
    device.id = json::requireString(object, "id");
    device.name = json::requireString(object, "name");
    device.environment = json::optionalString(object, "environment");
    device.product = json::optionalString(object, "product");
    device.online = json::optionalBool(object, "online");
    return device;
}

// One malformed device fails the whole record, as the error is not caught here. Whether the count
// fits the list is left to verifiedBindings.
ConnectorDesktopStatus::Bindings decodeBindings(const json::Json& object) {
    json::asObject(object, "bindings");
    ConnectorDesktopStatus::Bindings bindings;
    bindings.hostDeviceId = json::requireString(object, "hostDeviceId");
    bindings.hostName = json::requireString(object, "hostName");
    bindings.pairedDeviceCount = json::requireInteger<int64_t>(object, "pairedDeviceCount");
    for (const auto& item : json::requireArray(object, "devices")) bindings.devices.push_back(decodeDevice(item));
    return bindings;
}

// The payload stays text at this point, so an undecodable invitation does not spoil the rest of
// the status.
ConnectorDesktopStatus::Pairing decodePairing(const json::Json& object) {
    json::asObject(object, "pairing");
    return {json::requireString(object, "payload"), json::requireInteger<int64_t>(object, "expiresAtMs")};
}

}  // namespace

ConnectorDesktopStatus ConnectorDesktopStatus::decode(std::string_view text) {
    const json::Json object = json::parseObject(text);
    ConnectorDesktopStatus status;
    status.protocol = json::requireString(object, "protocol");
    status.generation = json::requireString(object, "generation");
    status.runtimeVersion = json::requireString(object, "runtimeVersion");
    status.pid = json::requireInteger<int32_t>(object, "pid");
    status.generatedAtMs = json::requireInteger<int64_t>(object, "generatedAtMs");
    status.validUntilMs = json::requireInteger<int64_t>(object, "validUntilMs");
    status.transport = json::requireString(object, "transport");
    status.publicCoordinatorRequired = json::requireBool(object, "publicCoordinatorRequired");
    status.systemVPNRequired = json::requireBool(object, "systemVPNRequired");
    status.listenerRunning = json::requireBool(object, "listenerRunning");
    status.listenPort = json::optionalInteger<int64_t>(object, "listenPort");
    status.hostDeviceId = json::optionalString(object, "hostDeviceId");
    status.hostKeySha256 = json::optionalString(object, "hostKeySha256");
    status.globalIPv6CandidateCount = json::requireInteger<int64_t>(object, "globalIPv6CandidateCount");
    if (const auto* pairing = json::optional(object, "pairing")) status.pairing = decodePairing(*pairing);
    status.blocker = json::optionalString(object, "blocker");
    if (const auto* bindings = json::optional(object, "bindings")) status.bindings = decodeBindings(*bindings);
    return status;
}

// With nowMs at 100,000, generatedAtMs must lie from 85,001 to 105,000. If it is 90,000,
// validUntilMs must lie from 100,001 to 105,000. A record therefore cannot extend its own life
// beyond kFreshnessMs after its generation.
bool ConnectorDesktopStatus::isCurrent(TimePoint now) const {
    const int64_t nowMs = milliseconds(now);
    if (protocol != kProtocol) return false;
    if (!isIdForm(generation)) return false;
    if (runtimeVersion.empty() || runtimeVersion.size() > 80) return false;
    if (transport != kTransport) return false;
    if (publicCoordinatorRequired || systemVPNRequired) return false;
    if (generatedAtMs > nowMs + kFutureSkewMs) return false;
    if (generatedAtMs <= nowMs - kFreshnessMs) return false;
    if (validUntilMs <= nowMs) return false;
    // generatedAtMs is near now by here, so the sum cannot overflow.
    if (validUntilMs > generatedAtMs + kFreshnessMs) return false;
    if (pid < 1) return false;
    if (globalIPv6CandidateCount < 0) return false;
    return true;
}

// All or nothing: one device that breaks a rule discards the whole set, not just its own entry.
std::optional<ConnectorDesktopStatus::Bindings> ConnectorDesktopStatus::verifiedBindings() const {
    if (!bindings || !hostDeviceId || bindings->hostDeviceId != *hostDeviceId) return std::nullopt;
    const auto listed = static_cast<int64_t>(bindings->devices.size());
    // The list may be shorter than the count but not longer: 70 paired with 64 listed passes, 3
    // paired with 4 listed does not.
    if (bindings->pairedDeviceCount < 0 || listed > 64 || bindings->pairedDeviceCount < listed) return std::nullopt;
    // Duplicate ids collapse in the set, so a smaller set reveals them. The views point into
    // bindings, which outlives the set.
    std::set<std::string_view> ids;
    for (const auto& device : bindings->devices) ids.insert(device.id);
    if (ids.size() != bindings->devices.size()) return std::nullopt;
    if (!isDisplayName(bindings->hostName)) return std::nullopt;
    for (const auto& device : bindings->devices) {
        if (!isIdForm(device.id) || !isDisplayName(device.name)) return std::nullopt;
        // A missing environment passes here, yet physicalDevices will not count that device.
        if (device.environment && *device.environment != "device" && *device.environment != "simulator")
            return std::nullopt;
        if (device.product && *device.product != "vessik" && *device.product != "dorvo") return std::nullopt;
    }
    return bindings;
}

std::vector<ConnectorDesktopStatus::Bindings::Device> ConnectorDesktopStatus::Bindings::physicalDevices() const {
    std::vector<Device> physical;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(physical),
                 [](const Device& device) { return device.environment == "device"; });
    return physical;
}

// With a count of 5 and three listed devices, all "device", the answer is 5; if one of the three
// is a simulator, it is 2. An empty list also yields pairedDeviceCount.
int64_t ConnectorDesktopStatus::Bindings::physicalDeviceCount() const {
    const auto physical = physicalDevices().size();
    if (physical == devices.size()) return pairedDeviceCount;
    return static_cast<int64_t>(physical);
}

// The outer optional says whether decoding was tried, the inner one whether it worked, so a bad
// payload is not decoded again either. The result is not refreshed if payload changes later, and
// the reference lives as long as this Pairing.
const std::optional<PairingInvitation>& ConnectorDesktopStatus::Pairing::invitation() const {
    if (!decoded) decoded = PairingInvitation::decode(payload);
    return *decoded;
}

std::optional<PairingInvitation> ConnectorDesktopStatus::validInvitation(
    TimePoint now, const std::vector<std::string>& availableCandidates) const {
    if (!isCurrent(now) || !listenerRunning || !pairing) return std::nullopt;
    const auto& invitation = pairing->invitation();
    if (!invitation || !invitation->acceptedAt(now)) return std::nullopt;
    // The expiry and the host identity appear both in the record and inside the payload. Both
    // copies must agree, and a missing id or key hash in the record counts as a mismatch.
    if (invitation->expiresAtMs != pairing->expiresAtMs) return std::nullopt;
    if (!hostDeviceId || *hostDeviceId != invitation->hostDeviceId) return std::nullopt;
    if (!hostKeySha256 || *hostKeySha256 != invitation->hostKeySha256) return std::nullopt;
    // One candidate in common is enough, compared as exact strings.
    const bool reachableHere =
        std::any_of(invitation->candidates.begin(), invitation->candidates.end(), [&](const auto& c) {
            return std::find(availableCandidates.begin(), availableCandidates.end(), c) != availableCandidates.end();
        });
    if (!reachableHere && !(invitation->remoteDiscovery && invitation->remoteDiscovery->valid())) return std::nullopt;
    return invitation;
}

std::optional<std::string> ConnectorDesktopStatus::copyablePairingPayload(
    TimePoint now, const std::vector<std::string>& availableCandidates,
    const std::optional<std::string>& displayedPayload) const {
    // The status may have moved on to a new payload while an older one is still on screen; the
    // comparison keeps the copied text equal to the displayed one.
    if (!validInvitation(now, availableCandidates) || !pairing) return std::nullopt;
    if (!displayedPayload || *displayedPayload != pairing->payload) return std::nullopt;
    return pairing->payload;
}

}  // namespace vessik
