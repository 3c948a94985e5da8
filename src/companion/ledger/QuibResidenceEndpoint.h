#pragma once

#include <string>

#include "common/StrictJson.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;

// A device or app that can hold the companion, named by the hash of its public key.
struct QuibResidenceEndpoint {
    static constexpr std::size_t kMaximumNameCharacters = 80;

    std::string id;             // "qer_" + hash of the DER SubjectPublicKeyInfo
    std::string kind;           // "vessik", "dorvo" or "connector"
    std::string name;           // at most 80 user-perceived characters
    std::string publicKeySPKI;  // base64 of the DER SubjectPublicKeyInfo

    bool operator==(const QuibResidenceEndpoint&) const = default;

    // The endpoint of `key`'s public half; kind and name are taken as given.
    static QuibResidenceEndpoint fromKey(const P256SigningKey& key, std::string kind, std::string name);
    // The id belonging to a key's DER bytes.
    static std::string idForKey(std::string_view spkiDer);

    // Throws QuibLedgerError::invalid for the kind, the name, the base64 or the id, and
    // CryptoError for a key that is not a P-256 SubjectPublicKeyInfo. `keys`, when given, holds
    // the keys parsed so far in this verification.
    void validate(P256KeyCache* keys = nullptr) const;

    json::OrderedJson toJson() const;
    static QuibResidenceEndpoint fromJson(const json::Json& value);
};

}  // namespace vessik
