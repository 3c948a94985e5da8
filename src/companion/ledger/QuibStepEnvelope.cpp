#include "companion/ledger/QuibStepEnvelope.h"

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

QuibStepObservation QuibStepEnvelope::observation(std::string_view quibID, int64_t atMs, P256KeyCache* keys) const {
    auto observed = QuibStepObservation::read(proof, quibID, atMs, keys);
    const auto payload = encoding::base64Decode(admission.payloadB64);
    if (!payload || payload->size() > Admission::kMaximumPayloadBytes) throw QuibLedgerError::invalid("admission.size");
    // Unsigned pre-read, only to learn the key the admission names.
    const auto admitted = Admission::fromJson(json::parse(*payload));
    // The signed bytes are the ones just decoded, so once they verify the record is that one.
    (void)admission.verifiedPayload(admitted.publicKeySPKI, keys);
    if (admitted.protocolName != Admission::tag || admitted.quibId != quibID)
        throw QuibLedgerError::invalid("admission.protocolOrQuib");
    if (admitted.observationHash != proof.hash()) throw QuibLedgerError::invalid("admission.observationHash");
    // Both subtractions and additions stay far inside 64 bits: the observation read bounded them.
    if (admitted.acceptedAtMs < 0 || admitted.acceptedAtMs < observed.sampledAtMs - QuibStepObservation::kClockSkewMs ||
        admitted.acceptedAtMs > atMs + QuibStepObservation::kClockSkewMs)
        throw QuibLedgerError::invalid("admission.acceptedAt");
    return observed;
}

QuibStepEnvelope::Admission QuibStepEnvelope::Admission::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "admission");
    return Admission{json::requireString(object, "protocol"), json::requireString(object, "quibId"),
                     json::requireString(object, "observationHash"), json::requireString(object, "publicKeySPKI"),
                     ledgerjson::requireInt64(object, "acceptedAtMs")};
}

json::OrderedJson QuibStepEnvelope::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["proof"] = proof.toJson();
    out["admission"] = admission.toJson();
    return out;
}

QuibStepEnvelope QuibStepEnvelope::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "step envelope");
    return QuibStepEnvelope{QuibLedgerBlob::fromJson(json::require(object, "proof")),
                            QuibLedgerBlob::fromJson(json::require(object, "admission"))};
}

}  // namespace vessik
