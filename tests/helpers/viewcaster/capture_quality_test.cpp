#include <gtest/gtest.h>

#include <cmath>

#include "helpers/viewcaster/CaptureQuality.h"

namespace vessik {
namespace {

struct QualityCase {
    std::int64_t height;
    std::int32_t fps;
    std::optional<CaptureQuality> expected;
};

TEST(CaptureQuality, acceptsPresetHeightsAtThreeRates) {
    const QualityCase cases[] = {
        {720, 30, CaptureQuality{1280, 720, 30, 3'600'000}},
        {720, 60, CaptureQuality{1280, 720, 60, 6'000'000}},
        {720, 120, CaptureQuality{1280, 720, 120, 9'000'000}},
        {1080, 30, CaptureQuality{1920, 1080, 30, 7'200'000}},
        {1080, 60, CaptureQuality{1920, 1080, 60, 12'000'000}},
        {1080, 120, CaptureQuality{1920, 1080, 120, 18'000'000}},
        {1440, 30, CaptureQuality{2560, 1440, 30, 12'000'000}},
        {1440, 60, CaptureQuality{2560, 1440, 60, 20'000'000}},
        {1440, 120, std::nullopt},
        {2160, 30, CaptureQuality{3840, 2160, 30, 21'600'000}},
        {2160, 60, CaptureQuality{3840, 2160, 60, 36'000'000}},
        {2160, 120, std::nullopt},
        {900, 60, std::nullopt},
        {720, 45, std::nullopt},
        {1080, 90, std::nullopt},
        {1080, 0, std::nullopt},
        {-1080, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureQuality::create(c.height, c.fps), c.expected) << c.height << " at " << c.fps;
    }
    EXPECT_EQ(CaptureQuality::standard, (CaptureQuality{1920, 1080, 60, 12'000'000}));
}

struct LimitCase {
    CaptureQuality quality;
    double refresh;
    std::int32_t fps;
    std::int64_t bitrate;
};

TEST(CaptureQuality, limitedFollowsASlowerDisplayOnly) {
    const auto q1080at120 = *CaptureQuality::create(1080, 120);
    const auto q1080at60 = *CaptureQuality::create(1080, 60);
    const auto q720at30 = *CaptureQuality::create(720, 30);
    const CaptureQuality odd{1000, 900, 60, 5'000'000};  // not a preset height
    const LimitCase cases[] = {
        {q1080at120, 60, 60, 12'000'000},
        {q1080at120, 100, 100, 16'000'000},
        {q1080at120, 119.5, 120, 18'000'000},  // rounds to 120: unchanged
        {q1080at60, 59.94, 60, 12'000'000},
        {q1080at60, 50, 50, 12'000'000},
        {q1080at60, 24, 24, 7'200'000},
        {q1080at60, 30.5, 31, 12'000'000},  // halves away from zero
        {q1080at60, 0, 60, 12'000'000},
        {q1080at60, 0.4, 60, 12'000'000},
        {q1080at60, 144, 60, 12'000'000},  // never raised
        {q1080at60, std::nan(""), 60, 12'000'000},
        {q720at30, 60, 30, 3'600'000},
        {odd, 24, 24, 3'000'000},
    };
    for (const auto& c : cases) {
        const auto limited = c.quality.limited(c.refresh);
        EXPECT_EQ(limited.fps, c.fps) << c.quality.height << "@" << c.quality.fps << " on " << c.refresh;
        EXPECT_EQ(limited.bitrate, c.bitrate) << c.quality.height << "@" << c.quality.fps << " on " << c.refresh;
        EXPECT_EQ(limited.width, c.quality.width);
        EXPECT_EQ(limited.height, c.quality.height);
    }
}

}  // namespace
}  // namespace vessik
