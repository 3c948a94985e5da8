#include "companion/ledger/QuibLegacyRestore.h"

#include <cmath>

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace vessik {

QuibLegacyRestore::Consent QuibLegacyRestore::readProof(const QuibLedgerBlob& blob, std::string_view quibID,
                                                        std::string_view hash, P256KeyCache* keys) {
    P256KeyCache ownKeys;  // the signer's key is read twice below
    if (!keys) keys = &ownKeys;
    const auto payload = encoding::base64Decode(blob.payloadB64);
    if (!payload) throw QuibLedgerError::invalid("consent.base64");
    if (payload->size() > kMaximumConsentBytes) throw QuibLedgerError::invalid("consent.size");
    // Unsigned pre-read, only to learn whose key must have signed it.
    auto consent = Consent::fromJson(json::parse(*payload));
    consent.source.validate(keys);
    // The signed bytes are the ones just decoded, so once they verify the record is that one.
    (void)blob.verifiedPayload(consent.source.publicKeySPKI, keys);
    if (consent.protocolName != Consent::tag) throw QuibLedgerError::invalid("consent.protocol");
    if (consent.quibId != quibID) throw QuibLedgerError::invalid("consent.quibId");
    if (consent.headHash != hash) throw QuibLedgerError::invalid("consent.headHash");
    if (consent.consent != Consent::consentText) throw QuibLedgerError::invalid("consent.text");
    if (consent.source.kind != "vessik" && consent.source.kind != "dorvo")
        throw QuibLedgerError::invalid("consent.sourceKind");
    if (consent.stage != "quib" && consent.stage != "regressedEgg") throw QuibLedgerError::invalid("consent.stage");
    if (!std::isfinite(consent.bornAtMs) || !(consent.bornAtMs > 0)) throw QuibLedgerError::invalid("consent.bornAtMs");
    if (!ledgerjson::isHashText(consent.sourceArchiveHash) || !ledgerjson::isHashText(consent.lifeHash) ||
        !ledgerjson::isHashText(consent.memoriesHash))
        throw QuibLedgerError::invalid("consent.hashes");
    return consent;
}

QuibLegacyRestore::Validated QuibLegacyRestore::validate(std::string_view quibID,
                                                         const QuibResidenceLedger::Verified& current) const {
    auto consent = readProof(proof, quibID, current.hash);
    if (!current.legacyEligible()) throw QuibLedgerError::invalid();
    auto life = encoding::base64Decode(lifeB64);
    auto memories = encoding::base64Decode(memoriesB64);
    if (!life || !memories) throw QuibLedgerError::invalid();
    if (QuibLedgerBlob::hash(*life) != consent.lifeHash || QuibLedgerBlob::hash(*memories) != consent.memoriesHash)
        throw QuibLedgerError::invalid();
    return Validated{std::move(consent), std::move(*life), std::move(*memories)};
}

json::OrderedJson QuibLegacyRestore::Consent::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["quibId"] = quibId;
    out["headHash"] = headHash;
    out["consent"] = consent;
    out["source"] = source.toJson();
    out["sourceArchiveHash"] = sourceArchiveHash;
    out["lifeHash"] = lifeHash;
    out["memoriesHash"] = memoriesHash;
    out["stage"] = stage;
    out["bornAtMs"] = bornAtMs;
    return out;
}

QuibLegacyRestore::Consent QuibLegacyRestore::Consent::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "consent");
    return Consent{json::requireString(object, "protocol"),
                   json::requireString(object, "quibId"),
                   json::requireString(object, "headHash"),
                   json::requireString(object, "consent"),
                   QuibResidenceEndpoint::fromJson(json::requireObject(object, "source")),
                   json::requireString(object, "sourceArchiveHash"),
                   json::requireString(object, "lifeHash"),
                   json::requireString(object, "memoriesHash"),
                   json::requireString(object, "stage"),
                   json::requireNumber(object, "bornAtMs")};
}

json::OrderedJson QuibLegacyRestore::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["proof"] = proof.toJson();
    out["lifeB64"] = lifeB64;
    out["memoriesB64"] = memoriesB64;
    return out;
}

QuibLegacyRestore QuibLegacyRestore::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "legacy restore");
    return QuibLegacyRestore{QuibLedgerBlob::fromJson(json::requireObject(object, "proof")),
                             json::requireString(object, "lifeB64"), json::requireString(object, "memoriesB64")};
}

}  // namespace vessik
