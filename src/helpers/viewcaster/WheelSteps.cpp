#include "helpers/viewcaster/WheelSteps.h"

namespace vessik {

int WheelSteps::Axis::take(long delta, Clock::time_point now) {
    if (delta == 0) return 0;
    const bool reversed = (pixels > 0 && delta < 0) || (pixels < 0 && delta > 0);
    if (reversed || now - last > kPause) pixels = 0;
    last = now;
    pixels += delta;
    const long steps = pixels / kPixelsPerStep;  // toward zero: the remainder keeps the sign
    pixels -= steps * kPixelsPerStep;
    return static_cast<int>(steps);
}

WheelSteps::Steps WheelSteps::add(long verticalPixels, long horizontalPixels, Clock::time_point now) {
    return {m_vertical.take(verticalPixels, now), m_horizontal.take(horizontalPixels, now)};
}

}  // namespace vessik
