#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibMemoryBytesDelta.h"

namespace vessik {

// The container in which a whole residence ledger travels, in full or compact form. In the
// compact form `entries` holds only the blocks above `baseHeight`, and with `memoriesDelta`
// the memories are a delta against the receiver's copy (`memoriesB64` is then empty).
struct QuibResidenceLedger {
    QuibLedgerBlob genesis;
    std::vector<QuibLedgerBlob> entries;
    std::string lifeB64;
    std::string memoriesB64;
    std::optional<int64_t> baseHeight;
    std::optional<std::string> baseHash;
    std::optional<QuibMemoryBytesDelta> memoriesDelta;

    // Blobs compare text for text, so a re-signed entry makes two ledgers differ.
    bool operator==(const QuibResidenceLedger&) const = default;

    json::OrderedJson toJson() const;
    static QuibResidenceLedger fromJson(const json::Json& value);
};

}  // namespace vessik
