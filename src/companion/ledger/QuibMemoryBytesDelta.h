#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/StrictJson.h"

namespace vessik {

// Growth of the memories document at its end, described byte for byte: keep the old document's
// first prefixBytes and last suffixBytes and insert new bytes between them. Hash and length
// prove that the result is exactly the document the delta names.
struct QuibMemoryBytesDelta {
    static constexpr std::string_view tag = "vessik.quib-memory.bytes-delta.v1";

    std::string protocolName{tag};
    std::string baseHash;
    std::string targetHash;
    int64_t prefixBytes = 0;
    int64_t suffixBytes = 0;
    std::string insertB64;
    int64_t targetBytes = 0;

    bool operator==(const QuibMemoryBytesDelta&) const = default;

    // The delta that turns the document hashing to `baseHash` into `target` by appending whole
    // elements, or nothing when `target` is no such growth of it. Never throws.
    static std::optional<QuibMemoryBytesDelta> make(std::string_view target, std::string_view baseHash);
    // Applies the delta to `base`; throws QuibLedgerError::invalid for any mismatch.
    std::string resolve(std::string_view base) const;
    // Appends `records` (each the bytes of one JSON object) to `memories` without re-encoding
    // anything; throws QuibLedgerError::invalid.
    static std::string appending(const std::vector<std::string>& records, std::string_view memories);

    // A JSON array whose elements are all objects (the empty array included).
    static bool isMemoriesDocument(std::string_view bytes);

    json::OrderedJson toJson() const;
    static QuibMemoryBytesDelta fromJson(const json::Json& value);
};

}  // namespace vessik
