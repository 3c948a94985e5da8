#pragma once

#include <chrono>

namespace vessik {

// Turns scroll deltas in pixels into X wheel steps. Per axis, what falls short of a whole step
// waits for the next delta in the same direction, so many small deltas add up to the steps
// their sum is worth instead of each becoming a step; a change of direction or a pause drops
// the remainder.
class WheelSteps {
public:
    using Clock = std::chrono::steady_clock;
    // X has wheel steps, not pixels: one step scrolls about three lines.
    static constexpr long kPixelsPerStep = 55;
    static constexpr std::chrono::milliseconds kPause{400};

    struct Steps {
        int vertical = 0;
        int horizontal = 0;
        bool operator==(const Steps&) const = default;
    };

    Steps add(long verticalPixels, long horizontalPixels, Clock::time_point now);

private:
    struct Axis {
        long pixels = 0;  // short of a whole step, same sign as the last delta
        Clock::time_point last{};
        int take(long delta, Clock::time_point now);
    };
    Axis m_vertical;
    Axis m_horizontal;
};

}  // namespace vessik
