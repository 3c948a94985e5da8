#pragma once

#include <cstdint>
#include <string>

namespace vessik::agentpeek {

// A start time as decimal seconds, a point and exactly six digits of microseconds.
std::string startedText(int64_t seconds, int32_t microseconds);

}  // namespace vessik::agentpeek
