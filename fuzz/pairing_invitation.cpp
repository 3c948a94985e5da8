// The pairing invitation behind the QR code: any payload is either refused or gives an
// invitation that passes its own rules. The first byte chooses whether the rest is the payload
// itself or the invitation's JSON, wrapped here the way a runtime would, so the fuzzer reaches
// the field rules without having to learn base64url.
#include "FuzzCheck.h"
#include "FuzzClock.h"
#include "common/Encoding.h"
#include "supervision/PairingInvitation.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto rest = fuzz::text(data + 1, size - 1);
    const std::string payload = (data[0] & 1)
                                    ? std::string(rest)
                                    : std::string(PairingInvitation::kPayloadPrefix) + encoding::base64UrlEncode(rest);
    const auto invitation = PairingInvitation::parse(payload, fuzz::kNow);
    if (!invitation) return 0;
    fuzz::require(payload.size() <= PairingInvitation::kMaxPayloadBytes, "an accepted payload fits a QR code");
    fuzz::require(invitation->expiresAtMs > fuzz::kNowMs, "an accepted invitation has not expired");
    fuzz::require(invitation->expiresAtMs - fuzz::kNowMs <= PairingInvitation::kMaxLifetimeMs,
                  "an accepted invitation lives at most the maximum lifetime");
    if (invitation->remoteDiscovery) fuzz::require(invitation->remoteDiscovery->valid(), "accepted discovery is valid");
    fuzz::require(PairingInvitation::parse(payload, fuzz::kNow) == invitation, "parsing is repeatable");
    return 0;
}
