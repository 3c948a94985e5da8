#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "helpers/viewcaster/Nv12Picture.h"

namespace vessik {

// What the encoder asks of a compression session.
struct H264SessionSettings {
    int width = 0;
    int height = 0;
    bool realTime = true;
    bool allowFrameReordering = false;    // no B-frames
    std::int64_t averageBitRate = 0;      // bits per second
    std::int64_t dataRateLimitBytes = 0;  // at most this many bytes ...
    double dataRateLimitSeconds = 1.0;    // ... within any window of this length
    std::int32_t expectedFrameRate = 0;
    std::int32_t maxKeyFrameInterval = 0;      // frames
    double maxKeyFrameIntervalDuration = 0.5;  // seconds
};

// One encoded frame as the session hands it back: the parameter sets of its format and the
// access unit's NAL units, each behind a big-endian length field of `nalLengthFieldSize` bytes.
struct EncodedSample {
    std::optional<std::vector<std::uint8_t>> sequenceParameterSet;  // nullopt: fetch failed
    std::optional<std::vector<std::uint8_t>> pictureParameterSet;
    int nalLengthFieldSize = 4;
    std::vector<std::uint8_t> data;
};

// Called once per submitted frame, possibly on another thread; nullopt when encoding failed.
using EncodeOutputHandler = std::function<void(std::optional<EncodedSample>)>;

// The platform encoder behind H264Encoder. Tests put a scripted session here.
class H264CompressionSession {
public:
    virtual ~H264CompressionSession() = default;

    // Presentation time is ptsValue / ptsScale seconds. False when the frame cannot be submitted;
    // the handler is then never called.
    virtual bool encodeFrame(const Nv12PictureRef& pixels, std::int64_t ptsValue, std::int32_t ptsScale,
                             bool forceKeyFrame, EncodeOutputHandler handler) = 0;
    // Final: frames still being encoded may or may not reach their handlers, and once this
    // returns no handler runs any more.
    virtual void invalidate() = 0;
};

// Creates, configures and prepares a session; nullptr when any of that fails.
using H264SessionFactory = std::function<std::unique_ptr<H264CompressionSession>(const H264SessionSettings&)>;

}  // namespace vessik
