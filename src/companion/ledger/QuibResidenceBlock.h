#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibStepUpdate.h"

namespace vessik {

// One block of the residence chain, carried as the payload of a signed blob.
struct QuibResidenceBlock {
    static constexpr std::string_view tag = "vessik.quib-residence.v2";

    std::string protocolName{tag};
    std::string kind;  // "genesis", "life" or "handoff"
    std::string quibId;
    int64_t height = 0;
    int64_t epoch = 0;
    int64_t atMs = 0;
    std::optional<std::string> prev;
    std::optional<QuibResidenceEndpoint> holder;
    std::optional<QuibLedgerBlob> ready;
    std::optional<std::string> eventId;
    std::optional<QuibLedgerBlob> offer;
    std::optional<QuibLedgerBlob> legacyRestore;
    std::optional<QuibStepUpdate> stepUpdate;
    std::string lifeHash;
    std::string memoriesHash;

    bool operator==(const QuibResidenceBlock&) const = default;

    json::OrderedJson toJson() const;
    static QuibResidenceBlock fromJson(const json::Json& value);
};

}  // namespace vessik
