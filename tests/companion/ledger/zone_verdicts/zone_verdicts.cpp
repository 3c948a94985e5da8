// Prints, one per line, every time-zone verdict of the ledger that could depend on the machine:
// which names are zones, the day bounds of a few zones, and whether signed observations naming
// a zone are read. The first line names the machine's own zone; the others must not vary with it.
#include <cstdio>
#include <string>

#include <QTimeZone>

#include "companion/ledger/CryptoError.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibCalendarDay.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibStepObservation.h"

namespace {

using namespace vessik;

constexpr int64_t kSampleMs = 1730635200000;  // 2024-11-03T12:00:00Z
const std::string kQuib = "quib_zones";

const char* const kNames[] = {
    "localtime", "posixrules", "posix/Asia/Tokyo", "right/UTC",  "Factory",        "UTC+8",        "UTC",
    "Etc/UTC",   "Asia/Tokyo", "Pacific/Chatham",  "US/Eastern", "America/Havana", "Asia/Calcutta"};

std::string verdict(const QuibLedgerBlob& blob) {
    try {
        QuibStepObservation::read(blob, kQuib, kSampleMs);
        return "ok";
    } catch (const QuibLedgerError& error) {
        return std::string("invalid ") + error.rule();
    } catch (const std::exception&) {
        return "error";
    }
}

// An observation that names `zone` but carries the bounds of `boundsZone`'s day, signed as a source would.
QuibLedgerBlob observation(const P256SigningKey& key, const std::string& zone, const char* boundsZone) {
    const auto day = QuibCalendarDay::containing(boundsZone, kSampleMs);
    QuibStepObservation record;
    record.quibId = kQuib;
    record.source = QuibResidenceEndpoint::fromKey(key, "vessik", "");
    record.timeZone = zone;
    record.dayStartMs = day->startMs;
    record.dayEndMs = day->endMs;
    record.sampledAtMs = kSampleMs;
    record.steps = 100;
    return QuibLedgerBlob::sign(record, key);
}

}  // namespace

int main() {
    std::printf("system %s\n", QTimeZone::systemTimeZoneId().constData());
    for (const char* name : kNames) std::printf("known %s %d\n", name, QuibCalendarDay::isKnownTimeZone(name) ? 1 : 0);
    for (const char* name : kNames) {
        const auto day = QuibCalendarDay::containing(name, kSampleMs);
        if (day)
            std::printf("day %s %lld %lld\n", name, static_cast<long long>(day->startMs),
                        static_cast<long long>(day->endMs));
        else std::printf("day %s none\n", name);
    }
    const auto key = P256SigningKey::generate();
    for (const char* name : kNames)
        for (const char* bounds : {"UTC", "Pacific/Chatham", "America/Havana"})
            std::printf("observation %s with %s day: %s\n", name, bounds,
                        verdict(observation(key, name, bounds)).c_str());
    return 0;
}
