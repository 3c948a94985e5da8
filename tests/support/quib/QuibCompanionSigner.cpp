#include "support/quib/QuibCompanionSigner.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/StrictJson.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"

namespace vessik::test {

QuibCompanionSigner::QuibCompanionSigner(std::string quibId)
    : m_quibId(std::move(quibId)), m_authority(P256SigningKey::generate()) {}

std::string QuibCompanionSigner::rootKey() const { return spki(m_authority); }

std::string QuibCompanionSigner::spki(const P256SigningKey& key) { return encoding::base64Encode(key.publicKeyDer()); }

std::string QuibCompanionSigner::keyHash(const P256SigningKey& key) { return Sha256::hex(key.publicKeyDer()); }

QuibResidenceEndpoint QuibCompanionSigner::endpoint(const P256SigningKey& key, const std::string& kind,
                                                    const std::string& name) {
    return QuibResidenceEndpoint::fromKey(key, kind, name);
}

nlohmann::json QuibCompanionSigner::life(const std::string& stage, int64_t honey, int64_t satiety) {
    return {{"stage", stage}, {"honey", honey}, {"satiety", satiety}};
}

nlohmann::json QuibCompanionSigner::signBytes(const std::string& payload, const P256SigningKey& key) {
    const QuibLedgerBlob blob = QuibLedgerBlob::signPayload(payload, key);
    return {{"payloadB64", blob.payloadB64}, {"signatureB64", blob.signatureB64}};
}

nlohmann::json QuibCompanionSigner::sign(const nlohmann::json& record, const P256SigningKey& key) {
    return signBytes(json::dump(record), key);
}

nlohmann::json QuibCompanionSigner::identity() const {
    return {
        {"protocol", "vessik.quib-identity.v1"},
        {"quibId", m_quibId},
        {"createdAtMs", kCreatedAtMs},
        {"authority",
         {{"hostDeviceId", kAuthorityHost}, {"hostKeySha256", keyHash(m_authority)}, {"publicKeySPKI", rootKey()}}}};
}

nlohmann::json QuibCompanionSigner::certificate(const nlohmann::json& identity) const {
    return sign(identity, m_authority);
}

nlohmann::json QuibCompanionSigner::signedLife(int64_t version, const nlohmann::json& state, bool withQuibId) const {
    nlohmann::json record = {{"protocol", "vessik.quib-life.v1"}, {"version", version}, {"state", state}};
    if (withQuibId) record["quibId"] = m_quibId;
    return sign(record, m_authority);
}

QuibResidenceLedger QuibCompanionSigner::genesis(const QuibResidenceEndpoint& birthHolder, const nlohmann::json& life,
                                                 int64_t atMs) const {
    const std::string lifeBytes = json::dump(life);
    const std::string memories = "[]";
    QuibResidenceBlock block;
    block.kind = "genesis";
    block.quibId = m_quibId;
    block.height = 0;
    block.epoch = 1;
    block.atMs = atMs;
    block.holder = birthHolder;
    block.lifeHash = QuibLedgerBlob::hash(lifeBytes);
    block.memoriesHash = QuibLedgerBlob::hash(memories);
    QuibResidenceLedger ledger;
    ledger.genesis = QuibLedgerBlob::sign(block, m_authority);
    ledger.lifeB64 = encoding::base64Encode(lifeBytes);
    ledger.memoriesB64 = encoding::base64Encode(memories);
    return ledger;
}

QuibResidenceLedger QuibCompanionSigner::appendLife(const QuibResidenceLedger& ledger, const P256SigningKey& holderKey,
                                                    const std::optional<nlohmann::json>& life) const {
    QuibResidenceLedger::AppendArguments arguments{.quibID = m_quibId, .rootKey = rootKey(), .key = holderKey};
    if (life) arguments.life = json::dump(*life);
    return ledger.appending(arguments);
}

QuibResidenceLedger QuibCompanionSigner::handOver(const QuibResidenceLedger& ledger, const P256SigningKey& holderKey,
                                                  const P256SigningKey& targetKey,
                                                  const QuibResidenceEndpoint& target) const {
    const auto state = ledger.verify(m_quibId, rootKey());
    const auto offer = QuibResidenceOffer::make(m_quibId, state.hash, target, holderKey);
    const auto ready = QuibResidenceReady::make(m_quibId, state.hash, target, true, targetKey, offer.hash());
    return ledger.appending({.quibID = m_quibId,
                             .rootKey = rootKey(),
                             .key = holderKey,
                             .ready = ready,
                             .offer = offer,
                             .verified = &state});
}

nlohmann::json QuibCompanionSigner::stateFields(const std::optional<QuibResidenceLedger>& ledger,
                                                const std::optional<nlohmann::json>& signedLife) const {
    nlohmann::json fields = {{"identityState", "ready"}, {"certificate", certificate()}};
    if (ledger) fields["residence"] = nlohmann::json::parse(json::dump(ledger->toJson()));
    if (signedLife) fields["signedLife"] = *signedLife;
    return fields;
}

std::string QuibCompanionSigner::replicaFile(const std::string& hostDeviceId, const std::string& hostKeySha256,
                                             const std::optional<QuibResidenceLedger>& ledger) const {
    json::OrderedJson record = {{"protocol", "vessik.quib.v1"},
                                {"hostDeviceId", hostDeviceId},
                                {"hostKeySha256", hostKeySha256},
                                {"identity", json::OrderedJson::parse(identity().dump())},
                                {"certificate", json::OrderedJson::parse(certificate().dump())}};
    if (ledger) record["residence"] = ledger->toJson();
    json::OrderedJson envelope = {{"protocol", "vessik.quib-state.v1"}, {"data", std::move(record)}};
    return json::dump(envelope);
}

}  // namespace vessik::test
