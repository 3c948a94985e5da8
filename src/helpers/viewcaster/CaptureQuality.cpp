#include "helpers/viewcaster/CaptureQuality.h"

#include <cmath>

namespace vessik {

namespace {

const CaptureQuality::Preset* presetFor(std::int64_t height) {
    for (const auto& preset : CaptureQuality::presets) {
        if (preset.height == height) return &preset;
    }
    return nullptr;
}

}  // namespace

std::optional<CaptureQuality> CaptureQuality::create(std::int64_t resolution, std::int32_t fps) {
    const auto* preset = presetFor(resolution);
    if (!preset) return std::nullopt;
    std::int64_t bitrate = 0;
    switch (fps) {
    case 60: bitrate = preset->bitrateAt60; break;
    case 30: bitrate = preset->bitrateAt60 * 3 / 5; break;
    case 120:
        if (preset->height > 1080) return std::nullopt;
        bitrate = preset->bitrateAt60 * 180 / 120;
        break;
    default: return std::nullopt;
    }
    return CaptureQuality{preset->width, preset->height, fps, bitrate};
}

CaptureQuality CaptureQuality::limited(double displayRefreshRate) const {
    if (!std::isfinite(displayRefreshRate)) return *this;
    const double rounded = std::round(displayRefreshRate);  // halves away from zero
    if (rounded < 1 || rounded >= fps) return *this;

    CaptureQuality result = *this;
    result.fps = static_cast<std::int32_t>(rounded);
    const auto* preset = presetFor(height);
    const std::int64_t base = preset ? preset->bitrateAt60 : bitrate;
    if (result.fps <= 30) {
        result.bitrate = base * 3 / 5;
    } else if (result.fps <= 60) {
        result.bitrate = base;
    } else {
        result.bitrate = base * (result.fps + 60) / 120;
    }
    return result;
}

}  // namespace vessik
