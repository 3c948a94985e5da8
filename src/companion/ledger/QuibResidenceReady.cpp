#include "companion/ledger/QuibResidenceReady.h"

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

QuibLedgerBlob QuibResidenceReady::make(const std::string& quibID, const std::string& hash,
                                        const QuibResidenceEndpoint& target, bool requested, const P256SigningKey& key,
                                        std::optional<std::string> offerHash, std::optional<int64_t> requestEpoch,
                                        std::optional<std::string> stepsProtocol) {
    const QuibResidenceReady ready{std::string(tag),
                                   quibID,
                                   hash,
                                   ledgerjson::randomUuidText(),
                                   target,
                                   requested,
                                   std::move(offerHash),
                                   requestEpoch,
                                   std::move(stepsProtocol)};
    return QuibLedgerBlob::sign(ready, key);
}

QuibResidenceReady QuibResidenceReady::read(const QuibLedgerBlob& blob, std::string_view quibID, std::string_view hash,
                                            P256KeyCache* keys) {
    P256KeyCache ownKeys;  // the signer's key is read twice below
    if (!keys) keys = &ownKeys;
    const auto payload = encoding::base64Decode(blob.payloadB64);
    if (!payload) throw QuibLedgerError::invalid("ready.base64");
    // Unsigned pre-read, only to learn whose key must have signed it; it precedes the size cap.
    auto ready = fromJson(json::parse(*payload));
    ready.target.validate(keys);
    // The signed bytes are the ones just decoded, so once they verify the record is that one.
    (void)blob.verifiedPayload(ready.target.publicKeySPKI, keys);
    if (ready.protocolName != tag) throw QuibLedgerError::invalid("ready.protocol");
    if (ready.quibId != quibID) throw QuibLedgerError::invalid("ready.quibId");
    if (ready.headHash != hash) throw QuibLedgerError::invalid("ready.headHash");
    if (!ledgerjson::hasAtLeastCharacters(ready.nonce, kMinimumNonceCharacters))
        throw QuibLedgerError::invalid("ready.nonce");
    if (ready.requestEpoch && (*ready.requestEpoch < 1 || *ready.requestEpoch > kMaximumRequestEpoch))
        throw QuibLedgerError::invalid("ready.requestEpoch");
    return ready;
}

json::OrderedJson QuibResidenceReady::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["quibId"] = quibId;
    out["headHash"] = headHash;
    out["nonce"] = nonce;
    out["target"] = target.toJson();
    out["requested"] = requested;
    if (offerHash) out["offerHash"] = *offerHash;
    if (requestEpoch) out["requestEpoch"] = *requestEpoch;
    if (stepsProtocol) out["stepsProtocol"] = *stepsProtocol;
    return out;
}

QuibResidenceReady QuibResidenceReady::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "ready");
    return QuibResidenceReady{json::requireString(object, "protocol"),
                              json::requireString(object, "quibId"),
                              json::requireString(object, "headHash"),
                              json::requireString(object, "nonce"),
                              QuibResidenceEndpoint::fromJson(json::requireObject(object, "target")),
                              json::requireBool(object, "requested"),
                              json::optionalString(object, "offerHash"),
                              ledgerjson::optionalInt64(object, "requestEpoch"),
                              json::optionalString(object, "stepsProtocol")};
}

}  // namespace vessik
