#include "companion/ledger/QuibStepAccounting.h"

#include <algorithm>
#include <charconv>

#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

namespace {

// A day key: an optional sign and decimal digits only, within the signed 64-bit range.
std::optional<int64_t> parseDayKey(std::string_view key) {
    const bool plus = !key.empty() && key.front() == '+';
    if (plus) key.remove_prefix(1);
    const std::string_view digits = !plus && !key.empty() && key.front() == '-' ? key.substr(1) : key;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::pair<QuibStepAccounting, QuibStepUpdate>> QuibStepAccounting::advance(
    const std::optional<QuibStepAccounting>& previous, const QuibStepEnvelope& envelope, std::string_view quibID,
    int64_t atMs, P256KeyCache* keys) {
    const QuibStepObservation observed = envelope.observation(quibID, atMs, keys);
    if (previous && (previous->protocolName != QuibStepObservation::name || previous->timeZone != observed.timeZone))
        throw QuibLedgerError::invalid("steps.protocolOrZone");
    // The first accounting only starts on a day that is still running.
    if (!previous && atMs >= observed.dayEndMs) return std::nullopt;
    // The observation read bounded atMs and the day to 0 ... 8e15, so these differences fit.
    if (observed.dayEndMs < atMs - kWindowMs) return std::nullopt;

    int64_t floor = observed.dayStartMs;
    std::map<std::string, Day> days;
    if (previous) {
        floor = std::max(previous->floorMs, observed.dayStartMs - kWindowMs);
        days = previous->days;
    }
    if (observed.dayStartMs < floor) return std::nullopt;

    const std::string key = std::to_string(observed.dayStartMs);
    int64_t baseline = 0;
    int64_t credited = 0;
    if (const auto found = days.find(key); found != days.end()) {
        if (found->second.dayEndMs != observed.dayEndMs) throw QuibLedgerError::invalid("steps.dayEnd");
        if (found->second.maximum >= observed.steps) return std::nullopt;
        baseline = found->second.baseline;
        credited = observed.steps - found->second.maximum;
    } else if (previous) {
        credited = observed.steps;  // a new day counts in full, also with no steps
    } else {
        baseline = observed.steps;  // the first day only records where it started
    }
    days[key] = Day{observed.dayEndMs, baseline, observed.steps};
    std::erase_if(days, [floor](const auto& entry) {
        const auto start = parseDayKey(entry.first);
        return !start || *start < floor;
    });

    QuibStepAccounting next{std::string(QuibStepObservation::name), observed.timeZone, floor, std::move(days)};
    QuibStepUpdate update{std::string(QuibStepObservation::name), envelope, baseline, observed.steps, credited};
    return std::make_pair(std::move(next), std::move(update));
}

QuibStepAccounting QuibStepAccounting::verify(const QuibStepUpdate& update,
                                              const std::optional<QuibStepAccounting>& previous,
                                              std::string_view quibID, int64_t atMs, P256KeyCache* keys) {
    if (update.protocolName != QuibStepObservation::name) throw QuibLedgerError::invalid("steps.updateProtocol");
    auto advanced = advance(previous, update.envelope, quibID, atMs, keys);
    if (!advanced) throw QuibLedgerError::invalid("steps.creditsNothing");
    if (advanced->second != update) throw QuibLedgerError::invalid("steps.rederivation");
    return std::move(advanced->first);
}

json::OrderedJson QuibStepAccounting::Day::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["dayEndMs"] = dayEndMs;
    out["baseline"] = baseline;
    out["maximum"] = maximum;
    return out;
}

QuibStepAccounting::Day QuibStepAccounting::Day::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "step day");
    return Day{ledgerjson::requireInt64(object, "dayEndMs"), ledgerjson::requireInt64(object, "baseline"),
               ledgerjson::requireInt64(object, "maximum")};
}

json::OrderedJson QuibStepAccounting::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["timeZone"] = timeZone;
    out["floorMs"] = floorMs;
    json::OrderedJson map = json::OrderedJson::object();
    for (const auto& [key, day] : days) map[key] = day.toJson();
    out["days"] = std::move(map);
    return out;
}

QuibStepAccounting QuibStepAccounting::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "step accounting");
    QuibStepAccounting accounting;
    accounting.protocolName = json::requireString(object, "protocol");
    accounting.timeZone = json::requireString(object, "timeZone");
    accounting.floorMs = ledgerjson::requireInt64(object, "floorMs");
    const auto& days = json::requireObject(object, "days");
    for (auto it = days.begin(); it != days.end(); ++it) accounting.days[it.key()] = Day::fromJson(it.value());
    return accounting;
}

}  // namespace vessik
