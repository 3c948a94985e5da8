#pragma once

#include <chrono>
#include <cstdint>

#include "supervision/RecordRules.h"

// One fixed "now" for the supervision harnesses, so the seeds stay current forever.
namespace vessik::fuzz {

inline constexpr int64_t kNowMs = 1'800'000'000'000;
inline const TimePoint kNow{std::chrono::milliseconds(kNowMs)};

}  // namespace vessik::fuzz
