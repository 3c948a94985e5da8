#include "companion/ledger/QuibLedgerBlob.h"

#include <array>
#include <optional>

#include <openssl/sha.h>

#include "common/Encoding.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256Signature.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

QuibLedgerBlob QuibLedgerBlob::signPayload(const std::string& payload, const P256SigningKey& key) {
    const P256Signature signature = key.sign(payload);
    return QuibLedgerBlob{encoding::base64Encode(payload), encoding::base64Encode(signature.derRepresentation())};
}

std::string QuibLedgerBlob::verifiedPayload(std::string_view key, P256KeyCache* keys) const {
    auto payload = encoding::base64Decode(payloadB64);
    if (!payload) throw QuibLedgerError::invalid("blob.payloadBase64");
    if (payload->size() > kMaximumPayloadBytes) throw QuibLedgerError::invalid("blob.payloadSize");
    const auto signatureBytes = encoding::base64Decode(signatureB64);
    if (!signatureBytes) throw QuibLedgerError::invalid("blob.signatureBase64");
    const auto keyBytes = encoding::base64Decode(key);
    if (!keyBytes) throw QuibLedgerError::invalid("blob.keyBase64");
    P256KeyCache ownKeys;
    const auto publicKey = (keys ? *keys : ownKeys).key(*keyBytes);
    const P256Signature signature = P256Signature::fromDer(*signatureBytes);
    if (!publicKey->isValidSignature(signature, *payload)) throw QuibLedgerError::invalid("blob.signature");
    return std::move(*payload);
}

std::string QuibLedgerBlob::hash() const {
    const auto payload = encoding::base64Decode(payloadB64);
    return hash(payload ? std::string_view(*payload) : std::string_view());
}

std::string QuibLedgerBlob::hash(std::string_view bytes) {
    // One call per record: the one-shot function spares setting up a digest context each time.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return encoding::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

json::OrderedJson QuibLedgerBlob::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["payloadB64"] = payloadB64;
    out["signatureB64"] = signatureB64;
    return out;
}

QuibLedgerBlob QuibLedgerBlob::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "blob");
    return QuibLedgerBlob{json::requireString(object, "payloadB64"), json::requireString(object, "signatureB64")};
}

}  // namespace vessik
