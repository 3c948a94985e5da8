// Life verification: the identity certificate, pinned for the model's lifetime, and the proof of
// the companion's life, either its residence ledger or the older signed life record.
#include <limits>

#include "common/Encoding.h"
#include "common/Published.h"
#include "common/Sha256.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256Signature.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

namespace {

using Json = json::Json;

// The check text names the failed step; verifyLife logs it through error.check() before passing
// the exception on.
ConnectorQuibFileError corrupt(const char* check) {
    return ConnectorQuibFileError(ConnectorQuibFileError::Code::readCorruptFile, check);
}

// Takes a null pointer so that a reply member can be tested without a check first. An empty object
// passes, so callers still have to look for the members they need. textOrEmpty relies on this
// test, because it reads a member as text without looking at its type.
bool isObjectOfTexts(const Json* value) {
    if (!value || !value->is_object()) return false;
    for (const auto& [key, member] : value->items()) {
        if (!member.is_string()) return false;
    }
    return true;
}

// A member of an object of texts; missing reads as the empty text.
std::string textOrEmpty(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Unlike textOrEmpty, this tells a missing member from an empty text and tolerates members of
// other types, so it also suits objects that isObjectOfTexts has not checked.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON integer that fits 64 bits; floats, texts and booleans are not.
std::optional<int64_t> integerOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned values are tested first because is_number_integer is true for them as well.
    // 9223372036854775807 is returned, while 9223372036854775808 gives no value instead of
    // wrapping to a negative number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// The signed bytes of a record (an object of texts) under `key`.
std::string verifiedPayload(const Json& record, const P256PublicKey& key) {
    const auto payload = encoding::base64Decode(textOrEmpty(record, "payloadB64"));
    const auto signature = encoding::base64Decode(textOrEmpty(record, "signatureB64"));
    if (!payload || !signature) throw corrupt("signed record: base64");
    // The signature covers the decoded payload bytes, not their base64 text or a re-serialised
    // JSON. The same bytes are returned, so callers parse and compare exactly what was signed.
    if (!key.isValidSignature(P256Signature::fromDer(*signature), *payload)) throw corrupt("signed record: signature");
    return *payload;
}

// Collects what verifyLife learns from the certificate before anything is published. The key is
// optional because it can only be built once the identity inside the payload has been read.
struct Certificate {
    std::string payload;
    Json identity;
    std::string authorityKey;  // the "publicKeySPKI" text, the ledger's root key
    std::optional<P256PublicKey> key;
};

}  // namespace

// Works on locals and writes the published values in a single publishChange at the end of either
// road. A residence object together with a quibId in the certificate selects the ledger road;
// otherwise the signed life decides.
void ConnectorQuibModel::verifyLife(const QuibResponse& response) {
    try {
        // ---- the identity certificate, on both roads ----
        const Json* certificate = response["certificate"];
        if (!isObjectOfTexts(certificate)) throw corrupt("certificate: not an object of texts");
        Certificate held;
        // The payload has to be parsed before its signature is checked, because the checking key
        // is inside it. Nothing read here reaches the model until verifiedPayload has accepted the
        // certificate.
        const auto payload = encoding::base64Decode(textOrEmpty(*certificate, "payloadB64"));
        if (!payload) throw corrupt("certificate: payload base64");
        held.identity = json::parse(*payload);
        if (!held.identity.is_object()) throw corrupt("certificate: identity not an object");
        auto authority = held.identity.find("authority");
        if (authority == held.identity.end() || !isObjectOfTexts(&*authority)) throw corrupt("certificate: authority");
        held.authorityKey = textOrEmpty(*authority, "publicKeySPKI");
        const auto spki = encoding::base64Decode(held.authorityKey);
        if (!spki) throw corrupt("certificate: authority key base64");
        const auto keyHash = optionalText(*authority, "hostKeySha256");
        // The hash is taken over the decoded key bytes, not over the base64 text, and is compared
        // as text, so its hex digits must have the letter case that Sha256::hex writes.
        if (!keyHash || *keyHash != Sha256::hex(*spki)) throw corrupt("certificate: authority key hash");
        held.key.emplace(P256PublicKey::fromDer(*spki));
        held.payload = verifiedPayload(*certificate, *held.key);
        // The certificate is checked with the key it carries, so its link to earlier replies is
        // this byte comparison. The same JSON with other spacing or member order counts as another
        // identity. With nothing pinned yet it passes, and the publish below pins it.
        if (m_identityPayload && *m_identityPayload != held.payload) throw corrupt("certificate: another identity");

        const auto quibId = optionalText(held.identity, "quibId");
        const Json* residence = response["residence"];

        // ---- ledger road ----
        if (residence && residence->is_object() && quibId) {
            // These point into the model's own optionals, which stay untouched until
            // publishChange, after the last use of both pointers.
            const QuibResidenceLedger* previous = m_residence ? &*m_residence : nullptr;
            const QuibResidenceLedger::Verified* verifiedPrevious = m_residenceValue ? &*m_residenceValue : nullptr;
            // A ledger already resolved with the reply is taken as it is; otherwise the JSON is
            // read and resolved against the held ledger. Either way it must pass verify with the
            // certificate's quibId and root key.
            auto ledger = std::make_shared<const QuibResidenceLedger>(
                response.resolvedResidence ? *response.resolvedResidence
                                           : QuibResidenceLedger::fromJson(*residence).resolved(previous, nullptr));
            QuibResidenceLedger::Verified verified =
                QuibResidenceLedger::verify(ledger, *quibId, held.authorityKey, previous, verifiedPrevious);

            // A take-back request only lives while the epoch it was made at is current.
            if (m_wantsWake && (!m_wakeEpoch || *m_wakeEpoch != verified.epoch)) {
                // A request made at epoch 4 ends here once epoch 5 is verified. This runs before
                // the life is parsed, so a throw below does not bring the request back.
                m_wantsWake = false;
                m_wakeEpoch.reset();
            }
            Json life = json::parse(verified.life);
            if (!life.is_object()) throw QuibLedgerError::invalid("life: not an object");

            const std::string local = localResidenceEndpoint();
            // True for the first ledger accepted with this desktop as holder, or when the epoch
            // has moved on. A repeated reply at the same epoch does not push the random transfer
            // back. It has to be worked out before m_residenceValue is replaced below.
            const bool arrivedHere =
                verified.holder.id == local && (!m_residenceValue || m_residenceValue->epoch != verified.epoch);
            if (arrivedHere) armRandomTransfer();

            // At stage "quib" waking is possible whoever holds the companion; at other stages only
            // this desktop as holder may wake it, and only without a birth return outstanding.
            const bool canWake =
                verified.stage == "quib" || (verified.holder.id == local && !verified.requiresBirthReturn());
            const Json* pendingOffer = response["residencePendingOffer"];
            const bool transferring = pendingOffer && pendingOffer->is_object();
            publishChange(*this, [&] {
                m_identityPayload = std::move(held.payload);
                m_quibID = *quibId;
                m_residence = *ledger;
                m_residenceValue = std::move(verified);
                // Both counters are read before life is moved into m_state. A counter that is
                // missing, fractional or too large becomes 0 and does not refuse the reply.
                m_honey = integerOf(life, "honey").value_or(0);
                m_satiety = integerOf(life, "satiety").value_or(0);
                m_state = std::move(life);
                m_canWake = canWake;
                m_isTransferring = transferring;
            });
            return;
        }

        // ---- signed-life road ----
        // Once a ledger was accepted, a reply without one is a downgrade.
        if (m_residence) throw QuibLedgerError::invalid("life: ledger dropped");
        const Json* signedLife = response["signedLife"];
        if (!isObjectOfTexts(signedLife)) throw corrupt("life: not an object of texts");
        std::string lifePayload = verifiedPayload(*signedLife, *held.key);
        Json record = json::parse(lifePayload);
        if (!record.is_object()) throw corrupt("life: not an object");
        // Two optionals are compared, so an id present on only one side is refused as well.
        if (optionalText(record, "quibId") != quibId) throw corrupt("life: another companion");
        const auto version = integerOf(record, "version");
        // m_lifeVersion starts at 0, so a negative version is refused too. An equal version gets
        // through here and is settled by the byte comparison below.
        if (!version || *version < m_lifeVersion) throw corrupt("life: version");
        if (optionalText(record, "protocol") != std::optional<std::string>("vessik.quib-life.v1"))
            throw corrupt("life: protocol");
        auto state = record.find("state");
        if (state == record.end() || !state->is_object()) throw corrupt("life: state");
        if (m_quibID && quibId != m_quibID) throw corrupt("life: companion changed");
        // With version 7 held, another 7 passes only with identical bytes, 8 may bring a new life,
        // and 6 was already refused above.
        if (*version == m_lifeVersion && m_lifePayload && *m_lifePayload != lifePayload)
            throw corrupt("life: same version, other bytes");

        Json life = std::move(*state);
        publishChange(*this, [&] {
            m_identityPayload = std::move(held.payload);
            // The version floor rises only after all checks have passed, so a refused record
            // cannot block later ones.
            m_lifeVersion = *version;
            m_lifePayload = std::move(lifePayload);
            m_quibID = quibId;
            m_honey = integerOf(life, "honey").value_or(0);
            m_satiety = integerOf(life, "satiety").value_or(0);
            m_state = std::move(life);
        });
    } catch (const ConnectorQuibFileError& error) {
        // The handlers only log and rethrow, so the caller still receives the original exception
        // type.
        qCInfo(lcCompanion) << "companion life refused:" << error.check();
        throw;
    } catch (const QuibLedgerError& error) {
        qCInfo(lcCompanion) << "companion life refused:" << error.what() << error.rule();
        throw;
    } catch (const CryptoError&) {
        qCInfo(lcCompanion) << "companion life refused: a key or signature does not parse";
        throw;
    } catch (const json::JsonError&) {
        qCInfo(lcCompanion) << "companion life refused: a record does not decode";
        throw;
    }
}

}  // namespace vessik
