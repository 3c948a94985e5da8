#pragma once

#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibResidenceEndpoint.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;

// The holder's signed offer to hand the companion to `target`.
struct QuibResidenceOffer {
    static constexpr std::string_view tag = "vessik.quib-residence.v2.offer";
    static constexpr std::size_t kMinimumNonceCharacters = 16;

    std::string protocolName{tag};
    std::string quibId;
    std::string headHash;
    std::string nonce;
    QuibResidenceEndpoint target;

    bool operator==(const QuibResidenceOffer&) const = default;

    // Signed with the holder's key, with a fresh random nonce. Throws json::JsonError or CryptoError.
    static QuibLedgerBlob make(const std::string& quibID, const std::string& hash, const QuibResidenceEndpoint& target,
                               const P256SigningKey& key);
    // The offer, checked: signed by `holder`'s key (the rest of `holder` is not examined), for
    // this companion and head, with a long enough nonce and a valid target.
    static QuibResidenceOffer read(const QuibLedgerBlob& blob, std::string_view quibID, std::string_view hash,
                                   const QuibResidenceEndpoint& holder, P256KeyCache* keys = nullptr);

    json::OrderedJson toJson() const;
    static QuibResidenceOffer fromJson(const json::Json& value);
};

}  // namespace vessik
