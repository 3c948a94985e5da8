#pragma once

#include <chrono>

namespace vessik {

// A point in time as seconds since 1970 in double precision, the form dates take before they
// are turned into whole milliseconds; it can hold values that are not finite or out of range.
using QuibDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline QuibDate quibDateFromSeconds(double seconds) { return QuibDate(std::chrono::duration<double>(seconds)); }

inline QuibDate quibDateNow() {
    return std::chrono::time_point_cast<std::chrono::duration<double>>(std::chrono::system_clock::now());
}

}  // namespace vessik
