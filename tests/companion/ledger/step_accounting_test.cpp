#include <gtest/gtest.h>

#include <set>

#include "LedgerFixtures.h"
#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibStepAccounting.h"

namespace vessik {
namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kWindowMs = 2678400000;
// 2024-06-01 in UTC, a plain 24-hour day.
constexpr int64_t kDay0 = 1717200000000;
const std::string kQuib = "quib_steps";

class StepAccountingTest : public ::testing::Test {
protected:
    // An observation of the UTC day around `sampledAtMs`, admitted at `acceptedAtMs` (default: then).
    QuibStepEnvelope envelope(int64_t sampledAtMs, int64_t steps, std::optional<int64_t> acceptedAtMs = {},
                              const char* zone = "UTC") const {
        const auto proof = QuibStepObservation::make(
            kQuib, m_source, zone, quibDateFromSeconds(static_cast<double>(sampledAtMs / 1000)), steps);
        json::OrderedJson admission = json::OrderedJson::object();
        admission["protocol"] = "vessik.quib-steps.v1.admission";
        admission["quibId"] = kQuib;
        admission["observationHash"] = proof.hash();
        admission["publicKeySPKI"] = encoding::base64Encode(m_admitter.publicKeyDer());
        admission["acceptedAtMs"] = acceptedAtMs.value_or(sampledAtMs);
        return QuibStepEnvelope{proof,
                                QuibLedgerBlob::signPayload(json::dump(ledgerjson::sorted(admission)), m_admitter)};
    }

    QuibStepAccounting advanced(const std::optional<QuibStepAccounting>& previous, const QuibStepEnvelope& e,
                                int64_t atMs, QuibStepUpdate* update = nullptr) const {
        auto result = QuibStepAccounting::advance(previous, e, kQuib, atMs);
        EXPECT_TRUE(result);
        if (!result) return {};
        if (update) *update = result->second;
        return result->first;
    }

    P256SigningKey m_source = P256SigningKey::generate();
    P256SigningKey m_admitter = P256SigningKey::generate();
};

TEST_F(StepAccountingTest, documentedSequenceOfCredits) {
    QuibStepUpdate update;
    // First update at 10:00 of a running day: the count so far is the baseline, nothing credited.
    const auto first =
        advanced(std::nullopt, envelope(kDay0 + 10 * kHourMs, 4000), kDay0 + 10 * kHourMs + 60000, &update);
    EXPECT_EQ((std::tuple{update.baseline, update.maximum, update.credited}), (std::tuple{4000, 4000, 0}));
    EXPECT_EQ(first.floorMs, kDay0);
    EXPECT_EQ(first.timeZone, "UTC");
    ASSERT_EQ(first.days.size(), 1u);
    EXPECT_EQ(first.days.at(std::to_string(kDay0)), (QuibStepAccounting::Day{kDay0 + kDayMs, 4000, 4000}));

    const auto later = advanced(first, envelope(kDay0 + 15 * kHourMs, 6500), kDay0 + 15 * kHourMs, &update);
    EXPECT_EQ((std::tuple{update.baseline, update.maximum, update.credited}), (std::tuple{4000, 6500, 2500}));

    for (const int64_t steps : {6500, 6000})
        EXPECT_FALSE(
            QuibStepAccounting::advance(later, envelope(kDay0 + 16 * kHourMs, steps), kQuib, kDay0 + 16 * kHourMs))
            << steps;

    const auto nextDay =
        advanced(later, envelope(kDay0 + kDayMs + 8 * kHourMs, 300), kDay0 + kDayMs + 8 * kHourMs, &update);
    EXPECT_EQ((std::tuple{update.baseline, update.maximum, update.credited}), (std::tuple{0, 300, 300}));
    EXPECT_EQ(nextDay.floorMs, kDay0);
    EXPECT_EQ(nextDay.days.size(), 2u);

    // A new day with no steps is still an update.
    advanced(nextDay, envelope(kDay0 + 2 * kDayMs + kHourMs, 0), kDay0 + 2 * kDayMs + kHourMs, &update);
    EXPECT_EQ((std::tuple{update.baseline, update.maximum, update.credited}), (std::tuple{0, 0, 0}));
}

TEST_F(StepAccountingTest, firstUpdateOnlyOnARunningDay) {
    const auto e = envelope(kDay0 + 23 * kHourMs, 4000);
    EXPECT_FALSE(QuibStepAccounting::advance(std::nullopt, e, kQuib, kDay0 + kDayMs));
    EXPECT_TRUE(QuibStepAccounting::advance(std::nullopt, e, kQuib, kDay0 + kDayMs - 1));
}

TEST_F(StepAccountingTest, daysEndingMoreThan31DaysBeforeTheBlockAreDropped) {
    const auto first = advanced(std::nullopt, envelope(kDay0 + 10 * kHourMs, 4000), kDay0 + 10 * kHourMs);
    const auto late = envelope(kDay0 + 20 * kHourMs, 7000);
    const int64_t edge = kDay0 + kDayMs + kWindowMs;  // the day ended exactly 31 days before
    QuibStepUpdate update;
    advanced(first, late, edge, &update);
    EXPECT_EQ(update.credited, 3000);
    EXPECT_FALSE(QuibStepAccounting::advance(first, late, kQuib, edge + 1));
}

TEST_F(StepAccountingTest, daysBeforeTheFloorAreNotCredited) {
    const auto first = advanced(std::nullopt, envelope(kDay0 + 10 * kHourMs, 4000), kDay0 + 11 * kHourMs);
    EXPECT_FALSE(QuibStepAccounting::advance(first, envelope(kDay0 - 10 * kHourMs, 9000), kQuib, kDay0 + 11 * kHourMs));
}

TEST_F(StepAccountingTest, pruningKeepsOnlyDecimalKeysFromTheNewFloor) {
    QuibStepAccounting previous;
    previous.timeZone = "UTC";
    previous.floorMs = kDay0;
    previous.days = {{std::to_string(kDay0), {kDay0 + kDayMs, 1, 2}},
                     {std::to_string(kDay0 + 10 * kDayMs), {kDay0 + 11 * kDayMs, 0, 5}},
                     {"+" + std::to_string(kDay0 + 12 * kDayMs), {0, 0, 0}},
                     {"+-" + std::to_string(kDay0 + 12 * kDayMs), {0, 0, 0}},
                     {"day one", {0, 0, 0}}};
    const int64_t dayStart = kDay0 + 40 * kDayMs;
    const auto next = advanced(previous, envelope(dayStart + kHourMs, 10), dayStart + kHourMs);
    EXPECT_EQ(next.floorMs, dayStart - kWindowMs);
    std::vector<std::string> keys;
    for (const auto& [key, day] : next.days) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"+" + std::to_string(kDay0 + 12 * kDayMs),
                                              std::to_string(kDay0 + 10 * kDayMs), std::to_string(dayStart)}));
}

TEST_F(StepAccountingTest, pruningDropsTheDayOneMillisecondBeforeTheFloor) {
    const int64_t dayStart = kDay0 + 40 * kDayMs;
    const auto keysAfter = [&](int64_t oldFloor, int64_t edge) {
        QuibStepAccounting previous;
        previous.timeZone = "UTC";
        previous.floorMs = oldFloor;
        previous.days = {{std::to_string(edge - 1), {edge - 1 + kDayMs, 0, 1}},
                         {std::to_string(edge), {edge + kDayMs, 0, 1}}};
        const auto next = advanced(previous, envelope(dayStart + kHourMs, 10), dayStart + kHourMs);
        EXPECT_EQ(next.floorMs, edge);
        std::set<std::string> keys;
        for (const auto& [key, day] : next.days) keys.insert(key);
        return keys;
    };
    // The floor from the window ...
    const int64_t windowFloor = dayStart - kWindowMs;
    EXPECT_EQ(keysAfter(kDay0, windowFloor),
              (std::set<std::string>{std::to_string(windowFloor), std::to_string(dayStart)}));
    // ... and the floor kept from the previous accounting cut at the same place.
    const int64_t keptFloor = dayStart - kDayMs;
    EXPECT_EQ(keysAfter(keptFloor, keptFloor),
              (std::set<std::string>{std::to_string(keptFloor), std::to_string(dayStart)}));
}

TEST_F(StepAccountingTest, mismatchedZoneOrDayLengthIsInvalid) {
    const auto first = advanced(std::nullopt, envelope(kDay0 + 10 * kHourMs, 4000), kDay0 + 10 * kHourMs);
    EXPECT_EQ(test::verdictOf([&] {
                  QuibStepAccounting::advance(first, envelope(kDay0 + 11 * kHourMs, 5000, {}, "Europe/London"), kQuib,
                                              kDay0 + 11 * kHourMs);
              }),
              "invalid");
    auto stretched = first;
    stretched.days.begin()->second.dayEndMs += 1;
    EXPECT_EQ(test::verdictOf([&] {
                  QuibStepAccounting::advance(stretched, envelope(kDay0 + 11 * kHourMs, 5000), kQuib,
                                              kDay0 + 11 * kHourMs);
              }),
              "invalid");
    auto foreign = first;
    foreign.protocolName = "vessik.quib-steps.v2";
    EXPECT_EQ(test::verdictOf([&] {
                  QuibStepAccounting::advance(foreign, envelope(kDay0 + 11 * kHourMs, 5000), kQuib,
                                              kDay0 + 11 * kHourMs);
              }),
              "invalid");
}

TEST_F(StepAccountingTest, verifyAcceptsOnlyTheUpdateThatRederives) {
    const auto first = advanced(std::nullopt, envelope(kDay0 + 10 * kHourMs, 4000), kDay0 + 10 * kHourMs);
    const auto e = envelope(kDay0 + 15 * kHourMs, 6500);
    QuibStepUpdate recorded;
    const auto expected = advanced(first, e, kDay0 + 15 * kHourMs, &recorded);
    EXPECT_EQ(QuibStepAccounting::verify(recorded, first, kQuib, kDay0 + 15 * kHourMs), expected);

    const std::function<void(QuibStepUpdate&)> tampering[] = {
        [](QuibStepUpdate& u) { u.credited += 1; },
        [](QuibStepUpdate& u) { u.baseline -= 1; },
        [](QuibStepUpdate& u) { u.maximum += 1; },
        [](QuibStepUpdate& u) { u.protocolName = "vessik.quib-steps.v2"; },
        [&](QuibStepUpdate& u) { u.envelope = envelope(kDay0 + 15 * kHourMs, 6600); },
    };
    for (const auto& tamper : tampering) {
        auto update = recorded;
        tamper(update);
        EXPECT_EQ(test::verdictOf([&] { QuibStepAccounting::verify(update, first, kQuib, kDay0 + 15 * kHourMs); }),
                  "invalid");
    }
    // An update that credits nothing new is not a valid record either.
    EXPECT_EQ(test::verdictOf([&] { QuibStepAccounting::verify(recorded, expected, kQuib, kDay0 + 15 * kHourMs); }),
              "invalid");
}

TEST(StepAccounting, jsonRoundTripsInTableOrder) {
    QuibStepAccounting accounting;
    accounting.timeZone = "UTC";
    accounting.floorMs = kDay0;
    accounting.days[std::to_string(kDay0)] = {kDay0 + kDayMs, 4000, 6500};
    const std::string text = json::dump(accounting.toJson());
    EXPECT_EQ(text,
              "{\"protocol\":\"vessik.quib-steps.v1\",\"timeZone\":\"UTC\",\"floorMs\":1717200000000,\"days\":{"
              "\"1717200000000\":{\"dayEndMs\":1717286400000,\"baseline\":4000,\"maximum\":6500}}}");
    EXPECT_EQ(QuibStepAccounting::fromJson(json::parse(text)), accounting);
}

}  // namespace
}  // namespace vessik
