#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/StrictJson.h"
#include "companion/ledger/QuibStepEnvelope.h"
#include "companion/ledger/QuibStepObservation.h"
#include "companion/ledger/QuibStepUpdate.h"

namespace vessik {

class P256KeyCache;

// The daily step credit that a ledger's step updates add up to. It is never stored: every
// verifier derives it again from the updates, in ledger order.
struct QuibStepAccounting {
    // Days that ended longer ago than this before a block are neither credited nor kept.
    static constexpr int64_t kWindowMs = 2678400000;  // 31 days

    struct Day {
        int64_t dayEndMs = 0;
        int64_t baseline = 0;
        int64_t maximum = 0;

        bool operator==(const Day&) const = default;

        json::OrderedJson toJson() const;
        static Day fromJson(const json::Json& value);
    };

    std::string protocolName{QuibStepObservation::name};
    std::string timeZone;
    int64_t floorMs = 0;
    // Keyed by the decimal text of the day's start.
    std::map<std::string, Day> days;

    bool operator==(const QuibStepAccounting&) const = default;

    // The next accounting and the update that records it, or nothing when the envelope credits
    // nothing new. Throws QuibLedgerError::invalid or the envelope's own errors.
    static std::optional<std::pair<QuibStepAccounting, QuibStepUpdate>> advance(
        const std::optional<QuibStepAccounting>& previous, const QuibStepEnvelope& envelope, std::string_view quibID,
        int64_t atMs, P256KeyCache* keys = nullptr);
    // The accounting after a recorded update, which must re-derive exactly; throws
    // QuibLedgerError::invalid or the errors of advance.
    static QuibStepAccounting verify(const QuibStepUpdate& update, const std::optional<QuibStepAccounting>& previous,
                                     std::string_view quibID, int64_t atMs, P256KeyCache* keys = nullptr);

    json::OrderedJson toJson() const;
    static QuibStepAccounting fromJson(const json::Json& value);
};

}  // namespace vessik
