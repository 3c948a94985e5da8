#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibDate.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibResidenceEndpoint.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;

// One day's step count in the owner's time zone at one moment, signed by the app that counted it.
struct QuibStepObservation {
    static constexpr std::string_view name = "vessik.quib-steps.v1";
    static constexpr std::size_t kMaximumPayloadBytes = 16384;
    static constexpr int64_t kMaximumSteps = 1000000;
    static constexpr std::size_t kMaximumTimeZoneCharacters = 80;
    // Every time and day bound stays at or below this many milliseconds.
    static constexpr int64_t kMaximumMs = 8000000000000000;
    static constexpr int64_t kMinimumDayMs = 72000000;   // 20 hours
    static constexpr int64_t kMaximumDayMs = 100800000;  // 28 hours
    static constexpr int64_t kClockSkewMs = 300000;

    std::string protocolName{name};
    std::string quibId;
    QuibResidenceEndpoint source;
    std::string timeZone;
    int64_t dayStartMs = 0;
    int64_t dayEndMs = 0;
    int64_t sampledAtMs = 0;
    int64_t steps = 0;

    bool operator==(const QuibStepObservation&) const = default;

    // Whole milliseconds since 1970, rounded down; nothing before 1970, past the time limit or
    // not finite.
    static std::optional<int64_t> milliseconds(QuibDate date);
    // Signed with `key`, whose endpoint (empty name) is the source. Throws QuibLedgerError::invalid
    // for a source kind other than "vessik" or "dorvo", a date out of range, a step count out of
    // range or a zone without a day for the date; otherwise only json::JsonError or CryptoError.
    static QuibLedgerBlob make(const std::string& quibID, const P256SigningKey& key, const std::string& timeZone,
                               QuibDate at, int64_t steps, const std::string& sourceKind = "vessik");
    // The observation, checked against its own source's signature, the companion, the ranges,
    // the calendar day of its time zone and the reference time `atMs`.
    static QuibStepObservation read(const QuibLedgerBlob& blob, std::string_view quibID, int64_t atMs,
                                    P256KeyCache* keys = nullptr);

    // The time zone and the day start, joined by "|": names one day of one zone.
    std::string dayKey() const;

    json::OrderedJson toJson() const;
    static QuibStepObservation fromJson(const json::Json& value);
};

}  // namespace vessik
