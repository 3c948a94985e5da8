#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vessik {

// One Gregorian calendar day in a named time zone of the system's time-zone database, as the
// instants of its first moment and of the next day's first moment (milliseconds since 1970).
// Nothing here depends on the process's own time zone or locale.
struct QuibCalendarDay {
    int64_t startMs = 0;
    int64_t endMs = 0;

    bool operator==(const QuibCalendarDay&) const = default;

    // Whether `identifier` is a zone or link name of the system's time-zone database (its index,
    // read once); never "localtime", the "posix/" or "right/" copies, "Factory" or offset forms.
    static bool isKnownTimeZone(std::string_view identifier);
    // The day that contains the instant `atMs`; nothing for an unknown zone, an instant outside
    // what the database can answer, or a day that does not contain the instant.
    static std::optional<QuibCalendarDay> containing(std::string_view timeZone, int64_t atMs);
};

}  // namespace vessik
