#include "companion/ledger/QuibResidenceOffer.h"

#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

QuibLedgerBlob QuibResidenceOffer::make(const std::string& quibID, const std::string& hash,
                                        const QuibResidenceEndpoint& target, const P256SigningKey& key) {
    const QuibResidenceOffer offer{std::string(tag), quibID, hash, ledgerjson::randomUuidText(), target};
    return QuibLedgerBlob::sign(offer, key);
}

QuibResidenceOffer QuibResidenceOffer::read(const QuibLedgerBlob& blob, std::string_view quibID, std::string_view hash,
                                            const QuibResidenceEndpoint& holder, P256KeyCache* keys) {
    auto offer = blob.read<QuibResidenceOffer>(holder.publicKeySPKI, keys);
    if (offer.protocolName != tag) throw QuibLedgerError::invalid("offer.protocol");
    if (offer.quibId != quibID) throw QuibLedgerError::invalid("offer.quibId");
    if (offer.headHash != hash) throw QuibLedgerError::invalid("offer.headHash");
    if (!ledgerjson::hasAtLeastCharacters(offer.nonce, kMinimumNonceCharacters))
        throw QuibLedgerError::invalid("offer.nonce");
    offer.target.validate(keys);
    return offer;
}

json::OrderedJson QuibResidenceOffer::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["quibId"] = quibId;
    out["headHash"] = headHash;
    out["nonce"] = nonce;
    out["target"] = target.toJson();
    return out;
}

QuibResidenceOffer QuibResidenceOffer::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "offer");
    return QuibResidenceOffer{json::requireString(object, "protocol"), json::requireString(object, "quibId"),
                              json::requireString(object, "headHash"), json::requireString(object, "nonce"),
                              QuibResidenceEndpoint::fromJson(json::requireObject(object, "target"))};
}

}  // namespace vessik
