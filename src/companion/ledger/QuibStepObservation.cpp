#include "companion/ledger/QuibStepObservation.h"

#include <cmath>

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibCalendarDay.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

std::optional<int64_t> QuibStepObservation::milliseconds(QuibDate date) {
    const double ms = date.time_since_epoch().count() * 1000.0;
    // The range check comes first, so the conversion below always fits.
    if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(kMaximumMs)) return std::nullopt;
    return static_cast<int64_t>(std::floor(ms));
}

QuibLedgerBlob QuibStepObservation::make(const std::string& quibID, const P256SigningKey& key,
                                         const std::string& timeZone, QuibDate at, int64_t steps,
                                         const std::string& sourceKind) {
    if (sourceKind != "vessik" && sourceKind != "dorvo") throw QuibLedgerError::invalid();
    const auto sampledAtMs = milliseconds(at);
    if (!sampledAtMs) throw QuibLedgerError::invalid();
    if (steps < 0 || steps > kMaximumSteps) throw QuibLedgerError::invalid();
    // Day bounds are whole milliseconds, so the day of the rounded-down instant is the day of `at`.
    const auto day = QuibCalendarDay::containing(timeZone, *sampledAtMs);
    if (!day) throw QuibLedgerError::invalid();
    const QuibStepObservation observation{
        std::string(name), quibID,       QuibResidenceEndpoint::fromKey(key, sourceKind, ""),
        timeZone,          day->startMs, day->endMs,
        *sampledAtMs,      steps};
    return QuibLedgerBlob::sign(observation, key);
}

QuibStepObservation QuibStepObservation::read(const QuibLedgerBlob& blob, std::string_view quibID, int64_t atMs,
                                              P256KeyCache* keys) {
    P256KeyCache ownKeys;  // the signer's key is read twice below
    if (!keys) keys = &ownKeys;
    const auto payload = encoding::base64Decode(blob.payloadB64);
    if (!payload || payload->size() > kMaximumPayloadBytes) throw QuibLedgerError::invalid("observation.size");
    // Unsigned pre-read, only to learn whose key must have signed it.
    auto observation = fromJson(json::parse(*payload));
    observation.source.validate(keys);
    // The signed bytes are the ones just decoded, so once they verify the record is that one.
    (void)blob.verifiedPayload(observation.source.publicKeySPKI, keys);
    if (observation.protocolName != name || observation.quibId != quibID)
        throw QuibLedgerError::invalid("observation.protocolOrQuib");
    if (observation.source.kind != "vessik" && observation.source.kind != "dorvo")
        throw QuibLedgerError::invalid("observation.sourceKind");
    if (observation.steps < 0 || observation.steps > kMaximumSteps) throw QuibLedgerError::invalid("observation.steps");
    if (!ledgerjson::hasAtMostCharacters(observation.timeZone, kMaximumTimeZoneCharacters) ||
        !QuibCalendarDay::isKnownTimeZone(observation.timeZone))
        throw QuibLedgerError::invalid("observation.timeZone");
    if (atMs < 0 || atMs > kMaximumMs) throw QuibLedgerError::invalid("observation.referenceTime");
    if (observation.dayStartMs < 0 || observation.dayEndMs <= observation.dayStartMs ||
        observation.dayEndMs > kMaximumMs)
        throw QuibLedgerError::invalid("observation.dayRange");
    if (observation.sampledAtMs < observation.dayStartMs || observation.sampledAtMs >= observation.dayEndMs)
        throw QuibLedgerError::invalid("observation.sampleOutsideDay");
    const int64_t length = observation.dayEndMs - observation.dayStartMs;
    if (length < kMinimumDayMs || length > kMaximumDayMs) throw QuibLedgerError::invalid("observation.dayLength");
    if (observation.sampledAtMs > atMs + kClockSkewMs) throw QuibLedgerError::invalid("observation.sampleInFuture");
    // The claimed bounds must be the zone's own day for the sample, to the millisecond.
    const auto day = QuibCalendarDay::containing(observation.timeZone, observation.sampledAtMs);
    if (!day || day->startMs != observation.dayStartMs || day->endMs != observation.dayEndMs)
        throw QuibLedgerError::invalid("observation.calendarDay");
    return observation;
}

std::string QuibStepObservation::dayKey() const { return timeZone + "|" + std::to_string(dayStartMs); }

json::OrderedJson QuibStepObservation::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["quibId"] = quibId;
    out["source"] = source.toJson();
    out["timeZone"] = timeZone;
    out["dayStartMs"] = dayStartMs;
    out["dayEndMs"] = dayEndMs;
    out["sampledAtMs"] = sampledAtMs;
    out["steps"] = steps;
    return out;
}

QuibStepObservation QuibStepObservation::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "step observation");
    return QuibStepObservation{json::requireString(object, "protocol"),
                               json::requireString(object, "quibId"),
                               QuibResidenceEndpoint::fromJson(json::requireObject(object, "source")),
                               json::requireString(object, "timeZone"),
                               ledgerjson::requireInt64(object, "dayStartMs"),
                               ledgerjson::requireInt64(object, "dayEndMs"),
                               ledgerjson::requireInt64(object, "sampledAtMs"),
                               ledgerjson::requireInt64(object, "steps")};
}

}  // namespace vessik
