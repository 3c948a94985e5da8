#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vessik {

// Size box, frame rate and bit rate of a desktop stream.
struct CaptureQuality {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int32_t fps = 0;
    std::int64_t bitrate = 0;  // bits per second

    struct Preset {
        std::int64_t height;
        std::int64_t width;
        std::int64_t bitrateAt60;
    };
    static constexpr std::array<Preset, 4> presets{{
        {720, 1280, 6'000'000},
        {1080, 1920, 12'000'000},
        {1440, 2560, 20'000'000},
        {2160, 3840, 36'000'000},
    }};
    static const CaptureQuality standard;

    // A preset height at 30, 60 or 120 fps (120 only up to 1080); nullopt otherwise.
    static std::optional<CaptureQuality> create(std::int64_t resolution, std::int32_t fps);

    // Never raises the frame rate: a display slower than `fps` lowers it, with the bit rate.
    CaptureQuality limited(double displayRefreshRate) const;

    friend bool operator==(const CaptureQuality&, const CaptureQuality&) = default;
};

inline constexpr CaptureQuality CaptureQuality::standard{1920, 1080, 60, 12'000'000};

}  // namespace vessik
