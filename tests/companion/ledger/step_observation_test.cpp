#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibCalendarDay.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibStepEnvelope.h"
#include "companion/ledger/QuibStepObservation.h"
#include "companion/ledger/QuibStepsSnapshot.h"

namespace vessik {
namespace {

constexpr int64_t kHourMs = 3600000;

TEST(StepObservationFixture, everyCaseGetsItsVerdict) {
    const auto fixture = test::ledgerFixture("observations.json");
    const std::string quib = fixture.at("quibId").get<std::string>();
    for (const auto& c : fixture.at("cases")) {
        const auto envelope = QuibStepEnvelope::fromJson(c.at("envelope"));
        const int64_t atMs = c.at("atMs").get<int64_t>();
        QuibStepObservation observed;
        EXPECT_EQ(test::verdictOf([&] { observed = envelope.observation(quib, atMs); }),
                  c.at("expect").get<std::string>())
            << c.at("name");
        if (c.at("expect") == "ok") {
            // The bounds node's calendar produced are the ones the reader accepted.
            EXPECT_EQ(observed.dayStartMs, c.at("dayStartMs").get<int64_t>()) << c.at("name");
            EXPECT_EQ(observed.dayEndMs, c.at("dayEndMs").get<int64_t>()) << c.at("name");
        }
    }
}

struct DayCase {
    const char* name;
    const char* zone;
    int64_t insideMs;
    int64_t startMs;
    int64_t endMs;
};

TEST(CalendarDay, daylightSavingDaysFollowTheZoneRules) {
    const DayCase cases[] = {
        {"new york spring, 23 h", "America/New_York", 1710086400000, 1710046800000, 1710129600000},
        {"new york autumn, 25 h", "America/New_York", 1730649600000, 1730606400000, 1730696400000},
        {"santiago skipped midnight starts at 01:00", "America/Santiago", 1725768000000, 1725768000000, 1725850800000},
        {"santiago day before the skip", "America/Santiago", 1725767999999, 1725681600000, 1725768000000},
        {"lord howe half hour forward, 23.5 h", "Australia/Lord_Howe", 1728183600000, 1728135000000, 1728219600000},
        {"lord howe half hour back, 24.5 h", "Australia/Lord_Howe", 1712458800000, 1712408400000, 1712496600000},
        {"utc", "UTC", 1717236000000, 1717200000000, 1717286400000},
        // Havana turns 01:00 back to 00:00: midnight comes twice and the day starts at the first.
        {"havana repeated midnight, first", "America/Havana", 1730608200000, 1730606400000, 1730696400000},
        {"havana repeated midnight, second", "America/Havana", 1730610000000, 1730606400000, 1730696400000},
        {"havana day before ends at the first", "America/Havana", 1730606399999, 1730520000000, 1730606400000},
    };
    for (const auto& c : cases) {
        const auto day = QuibCalendarDay::containing(c.zone, c.insideMs);
        ASSERT_TRUE(day) << c.name;
        EXPECT_EQ(day->startMs, c.startMs) << c.name;
        EXPECT_EQ(day->endMs, c.endMs) << c.name;
        // The first and the last millisecond belong to the same day.
        EXPECT_EQ(QuibCalendarDay::containing(c.zone, c.startMs), day) << c.name;
        EXPECT_EQ(QuibCalendarDay::containing(c.zone, c.endMs - 1), day) << c.name;
    }
}

TEST(CalendarDay, onlyDatabaseNamesAreZones) {
    for (const char* known :
         {"America/New_York", "Australia/Lord_Howe", "UTC", "Etc/GMT+5", "America/Argentina/Buenos_Aires"})
        EXPECT_TRUE(QuibCalendarDay::isKnownTimeZone(known)) << known;
    // Links of the database are names too.
    for (const char* link : {"Etc/UTC", "US/Eastern", "Asia/Calcutta", "GMT"})
        EXPECT_TRUE(QuibCalendarDay::isKnownTimeZone(link)) << link;
    for (const char* unknown : {"", "Mars/Olympus_Mons", "UTC+05:00", "../../etc/localtime", "/usr/share/zoneinfo/UTC",
                                "America//New_York", "America/New York", "America/./New_York"})
        EXPECT_FALSE(QuibCalendarDay::isKnownTimeZone(unknown)) << unknown;
    // Files of the zone folder that are not names of the database: the machine's own zone, the
    // POSIX-rules default, the "posix/" and "right/" copies, the placeholder zone, offset forms.
    for (const char* machineDependent :
         {"localtime", "posixrules", "posix/Asia/Tokyo", "right/UTC", "Factory", "UTC+8", "UTC-3", "GMT+8"}) {
        EXPECT_FALSE(QuibCalendarDay::isKnownTimeZone(machineDependent)) << machineDependent;
        EXPECT_FALSE(QuibCalendarDay::containing(machineDependent, 1717236000000)) << machineDependent;
    }
}

// An observation signed by a source whatever it claims, for the reader's calendar checks.
QuibLedgerBlob claimedObservation(const P256SigningKey& key, const std::string& quib, const std::string& zone,
                                  int64_t startMs, int64_t endMs, int64_t sampledAtMs) {
    QuibStepObservation record;
    record.quibId = quib;
    record.source = QuibResidenceEndpoint::fromKey(key, "vessik", "");
    record.timeZone = zone;
    record.dayStartMs = startMs;
    record.dayEndMs = endMs;
    record.sampledAtMs = sampledAtMs;
    record.steps = 100;
    return QuibLedgerBlob::sign(record, key);
}

TEST(StepObservation, repeatedMidnightDayIsReadFromItsFirstOccurrenceOnly) {
    const auto key = P256SigningKey::generate();
    const std::string quib = "quib_havana";
    constexpr int64_t kFirstMidnight = 1730606400000;   // 2024-11-03 00:00 -04:00
    constexpr int64_t kSecondMidnight = 1730610000000;  // 2024-11-03 00:00 -05:00
    constexpr int64_t kNextMidnight = 1730696400000;    // 2024-11-04 00:00 -05:00
    const int64_t sample = kSecondMidnight + 2 * kHourMs;
    const auto made = QuibStepObservation::read(
        QuibStepObservation::make(quib, key, "America/Havana", quibDateFromSeconds(sample / 1000.0), 10), quib, sample);
    EXPECT_EQ(made.dayStartMs, kFirstMidnight);
    EXPECT_EQ(made.dayEndMs - made.dayStartMs, 25 * kHourMs);
    EXPECT_EQ(test::verdictOf([&] {
                  QuibStepObservation::read(
                      claimedObservation(key, quib, "America/Havana", kFirstMidnight, kNextMidnight, sample), quib,
                      sample);
              }),
              "ok");
    // A 24-hour day from the second midnight has a plausible length but is not the zone's day.
    EXPECT_EQ(test::verdictOf([&] {
                  QuibStepObservation::read(
                      claimedObservation(key, quib, "America/Havana", kSecondMidnight, kNextMidnight, sample), quib,
                      sample);
              }),
              "invalid");
}

TEST(StepObservation, machineDependentZoneNamesAreRefusedWithTheirRule) {
    const auto key = P256SigningKey::generate();
    const std::string quib = "quib_zone_names";
    constexpr int64_t kUtcDay = 1717200000000;
    const int64_t sample = kUtcDay + 10 * kHourMs;
    for (const char* zone : {"localtime", "posix/Etc/UTC", "right/UTC", "Factory", "UTC+0", "posixrules"}) {
        const auto blob = claimedObservation(key, quib, zone, kUtcDay, kUtcDay + 24 * kHourMs, sample);
        try {
            QuibStepObservation::read(blob, quib, sample);
            ADD_FAILURE() << zone << " was read";
        } catch (const QuibLedgerError& error) {
            EXPECT_EQ(error, QuibLedgerError::invalid()) << zone;
            EXPECT_STREQ(error.rule(), "observation.timeZone") << zone;
        }
    }
    const auto utc = claimedObservation(key, quib, "Etc/UTC", kUtcDay, kUtcDay + 24 * kHourMs, sample);
    EXPECT_EQ(test::verdictOf([&] { QuibStepObservation::read(utc, quib, sample); }), "ok");
}

TEST(StepObservation, millisecondsRoundDownWithinTheRange) {
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(0)), 0);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(-0.001)), std::nullopt);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(1.0009999)), 1000);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(8e12)), 8000000000000000);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(8.000000000001e12)), std::nullopt);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(1e300)), std::nullopt);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(std::numeric_limits<double>::infinity())),
              std::nullopt);
    EXPECT_EQ(QuibStepObservation::milliseconds(quibDateFromSeconds(std::nan(""))), std::nullopt);
}

TEST(StepObservation, madeObservationsAreReadInTheirZone) {
    const auto key = P256SigningKey::generate();
    const std::string quib = "quib_made";
    const struct {
        const char* zone;
        int64_t atMs;
        int64_t lengthMs;
    } cases[] = {{"America/New_York", 1710086400000, 23 * kHourMs},
                 {"America/Santiago", 1725800000000, 23 * kHourMs},
                 {"Australia/Lord_Howe", 1712458800000, 24 * kHourMs + kHourMs / 2}};
    for (const auto& c : cases) {
        const auto blob = QuibStepObservation::make(quib, key, c.zone, quibDateFromSeconds(c.atMs / 1000.0), 1234);
        const auto observed = QuibStepObservation::read(blob, quib, c.atMs);
        EXPECT_EQ(observed.sampledAtMs, c.atMs) << c.zone;
        EXPECT_EQ(observed.dayEndMs - observed.dayStartMs, c.lengthMs) << c.zone;
        EXPECT_EQ(observed.source.name, "");
        EXPECT_EQ(observed.source.kind, "vessik");
        EXPECT_EQ(observed.dayKey(), std::string(c.zone) + "|" + std::to_string(observed.dayStartMs));
    }
    EXPECT_EQ(
        QuibStepObservation::read(QuibStepObservation::make(quib, key, "UTC", quibDateFromSeconds(1e9), 0, "dorvo"),
                                  quib, 1000000000000)
            .source.kind,
        "dorvo");
}

TEST(StepObservation, makeRefusesWhatTheReaderWouldRefuse) {
    const auto key = P256SigningKey::generate();
    const auto at = quibDateFromSeconds(1717236000);
    const std::function<void()> refused[] = {
        [&] { QuibStepObservation::make("q", key, "UTC", at, 1, "connector"); },
        [&] { QuibStepObservation::make("q", key, "UTC", quibDateFromSeconds(-1), 1); },
        [&] { QuibStepObservation::make("q", key, "UTC", at, 1000001); },
        [&] { QuibStepObservation::make("q", key, "UTC", at, -1); },
        [&] { QuibStepObservation::make("q", key, "Mars/Olympus_Mons", at, 1); },
    };
    for (const auto& call : refused) EXPECT_EQ(test::verdictOf(call), "invalid");
    EXPECT_EQ(test::verdictOf([&] { QuibStepObservation::make("q", key, "UTC", at, 1000000); }), "ok");
}

TEST(StepObservation, dayKeyIsZoneBarAndPlainDecimal) {
    QuibStepObservation observation;
    observation.timeZone = "Asia/Tokyo";
    observation.dayStartMs = 1717167600000;
    EXPECT_EQ(observation.dayKey(), "Asia/Tokyo|1717167600000");
    observation.dayStartMs = -86400000;
    EXPECT_EQ(observation.dayKey(), "Asia/Tokyo|-86400000");
}

TEST(StepsSnapshot, decodesEnvelopesAndAnOptionalZone) {
    const auto fixture = test::ledgerFixture("observations.json");
    json::Json snapshot = {{"protocol", "vessik.quib-steps.v1"},
                           {"observations", json::Json::array({fixture.at("cases").at(0).at("envelope")})}};
    const auto decoded = QuibStepsSnapshot::fromJson(snapshot);
    EXPECT_FALSE(decoded.timeZone);
    ASSERT_EQ(decoded.observations.size(), 1u);
    EXPECT_EQ(decoded.observations[0], QuibStepEnvelope::fromJson(fixture.at("cases").at(0).at("envelope")));
    snapshot["timeZone"] = "UTC";
    EXPECT_EQ(QuibStepsSnapshot::fromJson(snapshot).timeZone, "UTC");
    snapshot["observations"] = json::Json::array({json::Json::object()});
    EXPECT_EQ(test::verdictOf([&] { QuibStepsSnapshot::fromJson(snapshot); }), "decode");
}

}  // namespace
}  // namespace vessik
