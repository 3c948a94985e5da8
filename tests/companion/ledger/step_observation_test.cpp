#include <gtest/gtest.h>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibCalendarDay.h"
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
    for (const char* known : {"America/New_York", "Australia/Lord_Howe", "UTC", "Etc/GMT+5", "America/Argentina/Buenos_Aires"})
        EXPECT_TRUE(QuibCalendarDay::isKnownTimeZone(known)) << known;
    for (const char* unknown : {"", "Mars/Olympus_Mons", "UTC+05:00", "../../etc/localtime", "/usr/share/zoneinfo/UTC",
                                "America//New_York", "America/New York", "America/./New_York"})
        EXPECT_FALSE(QuibCalendarDay::isKnownTimeZone(unknown)) << unknown;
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
    EXPECT_EQ(QuibStepObservation::read(QuibStepObservation::make(quib, key, "UTC", quibDateFromSeconds(1e9), 0, "dorvo"),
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
