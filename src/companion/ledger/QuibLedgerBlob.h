#pragma once

#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/LedgerJson.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;

// A record's JSON bytes and an ECDSA P-256 signature over exactly those bytes, both as base64.
// Readers check, hash and compare only the signed bytes; a record is never re-encoded to do so.
struct QuibLedgerBlob {
    // The largest payload read; larger ones are refused before any cryptography.
    static constexpr std::size_t kMaximumPayloadBytes = 65536;

    std::string payloadB64;
    std::string signatureB64;

    bool operator==(const QuibLedgerBlob&) const = default;

    // Writes the record with sorted keys, "/" unescaped, no white space, and signs those bytes.
    // Throws json::JsonError (for example a non-finite number) or CryptoError.
    template <class Record>
    static QuibLedgerBlob sign(const Record& record, const P256SigningKey& key) {
        return signPayload(json::dump(ledgerjson::sorted(record.toJson())), key);
    }
    static QuibLedgerBlob signPayload(const std::string& payload, const P256SigningKey& key);

    // Verifies the blob with `key` (base64 of a P-256 SubjectPublicKeyInfo) and decodes the
    // signed bytes as Record. Throws QuibLedgerError::invalid for base64, size and signature
    // failures, CryptoError for a key or signature that does not parse, json::JsonError for
    // a payload that does not decode.
    // `keys`, when given, holds the keys parsed so far in this verification.
    template <class Record>
    Record read(std::string_view key, P256KeyCache* keys = nullptr) const {
        return Record::fromJson(json::parse(verifiedPayload(key, keys)));
    }
    // The checks of read without the decoding; returns the signed bytes.
    std::string verifiedPayload(std::string_view key, P256KeyCache* keys = nullptr) const;

    // SHA-256 of the decoded payload bytes (of zero bytes when the payload is not base64).
    std::string hash() const;
    // SHA-256 as 64 lower-case hexadecimal characters.
    static std::string hash(std::string_view bytes);

    json::OrderedJson toJson() const;
    static QuibLedgerBlob fromJson(const json::Json& value);
};

}  // namespace vessik
