#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibResidenceEndpoint.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;

// A target's self-signed statement that it is ready to receive the companion.
struct QuibResidenceReady {
    static constexpr std::string_view tag = "vessik.quib-residence.v2.ready";
    static constexpr std::string_view defaultStepsProtocol = "vessik.quib-steps.v1";
    static constexpr std::size_t kMinimumNonceCharacters = 16;
    // Request epochs stay within the integers a double holds exactly (2^53 - 1).
    static constexpr int64_t kMaximumRequestEpoch = 9007199254740991;

    std::string protocolName{tag};
    std::string quibId;
    std::string headHash;
    std::string nonce;
    QuibResidenceEndpoint target;
    bool requested = false;
    std::optional<std::string> offerHash;
    std::optional<int64_t> requestEpoch;
    std::optional<std::string> stepsProtocol;

    bool operator==(const QuibResidenceReady&) const = default;

    // Signed with the target's own key, with a fresh random nonce; the inputs are taken as given.
    // Throws json::JsonError or CryptoError.
    static QuibLedgerBlob make(const std::string& quibID, const std::string& hash, const QuibResidenceEndpoint& target,
                               bool requested, const P256SigningKey& key,
                               std::optional<std::string> offerHash = std::nullopt,
                               std::optional<int64_t> requestEpoch = std::nullopt,
                               std::optional<std::string> stepsProtocol = std::string(defaultStepsProtocol));
    // The ready, checked: signed by its own valid target, for this companion and head, with a
    // long enough nonce and a request epoch (when present) in 1 ... 2^53 - 1. `keys`, when given,
    // holds the keys parsed so far in this verification.
    static QuibResidenceReady read(const QuibLedgerBlob& blob, std::string_view quibID, std::string_view hash,
                                   P256KeyCache* keys = nullptr);

    json::OrderedJson toJson() const;
    static QuibResidenceReady fromJson(const json::Json& value);
};

}  // namespace vessik
