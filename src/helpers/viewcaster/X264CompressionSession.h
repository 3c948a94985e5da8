#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/viewcaster/H264CompressionSession.h"

struct x264_t;

namespace vessik {

// The compression session on libx264: Main profile, zero-latency tuning (no B-frames, no
// look-ahead, sliced threads), average bit rate with the rate cap as VBV, IDR frames at least
// every key-frame interval. Frames are encoded in submission order on the session's own thread.
class X264CompressionSession : public H264CompressionSession {
public:
    static constexpr const char* kPreset = "superfast";

    static std::unique_ptr<H264CompressionSession> create(const H264SessionSettings& settings);
    ~X264CompressionSession() override;

    bool encodeFrame(const Nv12PictureRef& pixels, std::int64_t ptsValue, std::int32_t ptsScale, bool forceKeyFrame,
                     EncodeOutputHandler handler) override;
    void invalidate() override;

    // Key frames at least every this many frames: the frame limit and the duration limit at the
    // expected rate, whichever is stricter, and at least 1.
    static int keyFrameInterval(const H264SessionSettings& settings);

private:
    struct Job {
        Nv12PictureRef pixels;
        std::int64_t pts = 0;
        bool forceKeyFrame = false;
        EncodeOutputHandler handler;
    };

    X264CompressionSession(x264_t* encoder, int width, int height, std::vector<std::uint8_t> sps,
                           std::vector<std::uint8_t> pps);
    void run();
    std::optional<EncodedSample> encodeOne(const Job& job);

    x264_t* m_encoder;
    int m_width;
    int m_height;
    std::vector<std::uint8_t> m_sps;
    std::vector<std::uint8_t> m_pps;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_invalid = false;
    std::thread m_thread;
};

}  // namespace vessik
