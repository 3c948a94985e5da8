#include "companion/ledger/QuibCalendarDay.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include "companion/ledger/LedgerLog.h"

namespace vessik {

namespace {

constexpr int64_t kDayMs = 86400000;
// Offsets and transitions near a local midnight are looked for within this distance of it.
constexpr int64_t kSearchMs = 2 * kDayMs;
// Days are only computed well inside what QDateTime and 64-bit milliseconds hold.
constexpr int64_t kLimitMs = int64_t{1} << 60;

// A database name: letters, digits and "._+-" in "/"-separated sections, none of them "." or
// "..". Anything else (a UTC-offset form, a path) is not looked up at all.
bool looksLikeDatabaseName(std::string_view identifier) {
    if (identifier.empty()) return false;
    std::size_t sectionStart = 0;
    for (std::size_t i = 0; i <= identifier.size(); ++i) {
        if (i == identifier.size() || identifier[i] == '/') {
            const auto section = identifier.substr(sectionStart, i - sectionStart);
            if (section.empty() || section == "." || section == "..") return false;
            sectionStart = i + 1;
            continue;
        }
        const char c = identifier[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// The database's own index of its zones and links, as Debian's tzdata installs it.
constexpr const char* kZoneIndex = "/usr/share/zoneinfo/tzdata.zi";

// The zone and link names of the system's time-zone database, read once. Only these are names:
// the directory beside them also holds "localtime" (the machine's own zone, which differs
// between machines), "posixrules" and the "posix/" and "right/" copies, and the library would
// take offset forms such as "UTC+8". "Factory" is a zone of the index but no place's time.
const std::set<std::string, std::less<>>& databaseNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> out;
        std::ifstream index(kZoneIndex);
        std::string line;
        while (std::getline(index, line)) {
            // "Z NAME ..." declares a zone, "L TARGET NAME" a link.
            if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) continue;
            std::istringstream words(line.substr(2));
            std::string first;
            std::string second;
            words >> first >> second;
            out.insert(line[0] == 'Z' ? first : second);
        }
        out.erase("Factory");
        out.erase("");
        if (out.empty()) qCWarning(lcLedger) << "time-zone index" << kZoneIndex << "unreadable: no time zone is known";
        return out;
    }();
    return names;
}

std::optional<QTimeZone> zoneNamed(std::string_view identifier) {
    if (!looksLikeDatabaseName(identifier) || !databaseNames().contains(identifier)) return std::nullopt;
    QTimeZone zone(QByteArray(identifier.data(), static_cast<qsizetype>(identifier.size())));
    if (!zone.isValid()) return std::nullopt;
    return zone;
}

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

class ZoneClock {
public:
    explicit ZoneClock(QTimeZone zone) : m_zone(std::move(zone)) {}

    int64_t offsetMs(int64_t atMs) const {
        return int64_t{m_zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(atMs, Qt::UTC))} * 1000;
    }
    int64_t localDay(int64_t atMs) const { return floorDiv(atMs + offsetMs(atMs), kDayMs); }

    // The first instant whose local date is `day`: local midnight (its earlier occurrence when
    // the clock repeats it), or the end of the gap when the clock skips midnight.
    std::optional<int64_t> firstInstantOf(int64_t day) const {
        const int64_t midnight = day * kDayMs;
        const auto from = QDateTime::fromMSecsSinceEpoch(midnight - kSearchMs, Qt::UTC);
        const auto to = QDateTime::fromMSecsSinceEpoch(midnight + kSearchMs, Qt::UTC);
        std::vector<int64_t> offsets{offsetMs(midnight - kSearchMs)};
        std::vector<int64_t> transitions;
        if (m_zone.hasTransitions()) {
            for (const auto& transition : m_zone.transitions(from, to)) {
                offsets.push_back(int64_t{transition.offsetFromUtc} * 1000);
                transitions.push_back(transition.atUtc.toMSecsSinceEpoch());
            }
        }
        std::optional<int64_t> first;
        for (const int64_t offset : offsets) {
            const int64_t candidate = midnight - offset;
            if (offsetMs(candidate) == offset && (!first || candidate < *first)) first = candidate;
        }
        if (first) return first;
        // Midnight does not exist that day: the day begins where the clock jumps past it.
        for (const int64_t at : transitions) {
            if (at - 1 + offsetMs(at - 1) < midnight && at + offsetMs(at) >= midnight) return at;
        }
        return std::nullopt;
    }

private:
    QTimeZone m_zone;
};

}  // namespace

bool QuibCalendarDay::isKnownTimeZone(std::string_view identifier) {
    // Known to the database's index and readable by the calendar alike.
    return zoneNamed(identifier).has_value();
}

std::optional<QuibCalendarDay> QuibCalendarDay::containing(std::string_view timeZone, int64_t atMs) {
    if (atMs <= -kLimitMs || atMs >= kLimitMs) return std::nullopt;
    auto zone = zoneNamed(timeZone);
    if (!zone) return std::nullopt;
    const ZoneClock clock(std::move(*zone));
    const int64_t day = clock.localDay(atMs);
    const auto start = clock.firstInstantOf(day);
    const auto end = clock.firstInstantOf(day + 1);
    if (!start || !end || !(*start <= atMs && atMs < *end)) return std::nullopt;
    return QuibCalendarDay{*start, *end};
}

}  // namespace vessik
