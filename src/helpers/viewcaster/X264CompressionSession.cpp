#include "helpers/viewcaster/X264CompressionSession.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace vessik {

namespace {

constexpr int kLengthField = 4;

// x264 with b_annexb off puts a 4-byte big-endian length in front of each unit.
std::vector<std::uint8_t> unitWithoutLength(const x264_nal_t& nal) {
    if (nal.i_payload <= kLengthField) return {};
    return {nal.p_payload + kLengthField, nal.p_payload + nal.i_payload};
}

}  // namespace

int X264CompressionSession::keyFrameInterval(const H264SessionSettings& settings) {
    int interval = settings.maxKeyFrameInterval > 0 ? settings.maxKeyFrameInterval : INT32_MAX;
    if (settings.maxKeyFrameIntervalDuration > 0 && settings.expectedFrameRate > 0) {
        const double byDuration = std::floor(settings.maxKeyFrameIntervalDuration * settings.expectedFrameRate);
        interval = std::min(interval, static_cast<int>(std::min(byDuration, double{INT32_MAX})));
    }
    return std::max(interval, 1);
}

std::unique_ptr<H264CompressionSession> X264CompressionSession::create(const H264SessionSettings& settings) {
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2) return nullptr;
    if (settings.expectedFrameRate <= 0 || settings.averageBitRate < 1000) return nullptr;

    x264_param_t param;
    if (x264_param_default_preset(&param, kPreset, "zerolatency") < 0) return nullptr;
    param.i_log_level = X264_LOG_NONE;
    param.i_csp = X264_CSP_NV12;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_threads = X264_THREADS_AUTO;
    // Slices of one picture on all threads: a picture leaves as soon as it is encoded, where
    // frame threads would hold several pictures back.
    param.b_sliced_threads = 1;

    param.i_fps_num = static_cast<std::uint32_t>(settings.expectedFrameRate);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = static_cast<std::uint32_t>(settings.expectedFrameRate);
    param.b_vfr_input = 0;

    // Frame reordering off: no B-frames, nothing waits for a later frame.
    if (!settings.allowFrameReordering) param.i_bframe = 0;
    if (settings.realTime) {
        param.rc.i_lookahead = 0;
        param.i_sync_lookahead = 0;
    }
    param.i_keyint_max = keyFrameInterval(settings);
    param.b_open_gop = 0;
    param.b_intra_refresh = 0;
    // Key frames come on the schedule above or on request, never from scene-change detection:
    // a busy screen would otherwise turn most frames into key frames and blow the rate budget.
    param.i_scenecut_threshold = 0;

    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(std::min<std::int64_t>(settings.averageBitRate / 1000, INT32_MAX));
    if (settings.dataRateLimitBytes > 0 && settings.dataRateLimitSeconds > 0) {
        const double kbits = static_cast<double>(settings.dataRateLimitBytes) * 8 / 1000;
        param.rc.i_vbv_buffer_size = static_cast<int>(std::min(kbits, double{INT32_MAX}));
        param.rc.i_vbv_max_bitrate =
            static_cast<int>(std::min(kbits / settings.dataRateLimitSeconds, double{INT32_MAX}));
    }

    param.vui.i_colorprim = 1;  // BT.709, limited range: what the converter produces
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;

    param.b_annexb = 0;
    param.b_repeat_headers = 0;  // the parameter sets travel in front of every access unit instead
    param.b_aud = 0;

    if (x264_param_apply_profile(&param, "main") < 0) return nullptr;

    x264_t* encoder = x264_encoder_open(&param);
    if (!encoder) return nullptr;

    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
    if (x264_encoder_headers(encoder, &nals, &count) >= 0) {
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type == NAL_SPS) sps = unitWithoutLength(nals[i]);
            if (nals[i].i_type == NAL_PPS) pps = unitWithoutLength(nals[i]);
        }
    }
    if (sps.empty() || pps.empty()) {
        x264_encoder_close(encoder);
        return nullptr;
    }
    return std::unique_ptr<H264CompressionSession>(
        new X264CompressionSession(encoder, settings.width, settings.height, std::move(sps), std::move(pps)));
}

X264CompressionSession::X264CompressionSession(x264_t* encoder, int width, int height, std::vector<std::uint8_t> sps,
                                               std::vector<std::uint8_t> pps)
    : m_encoder(encoder),
      m_width(width),
      m_height(height),
      m_sps(std::move(sps)),
      m_pps(std::move(pps)),
      m_thread([this] { run(); }) {}

X264CompressionSession::~X264CompressionSession() {
    invalidate();
    x264_encoder_close(m_encoder);
}

bool X264CompressionSession::encodeFrame(const Nv12PictureRef& pixels, std::int64_t ptsValue, std::int32_t ptsScale,
                                         bool forceKeyFrame, EncodeOutputHandler handler) {
    if (!pixels || pixels->width != m_width || pixels->height != m_height) return false;
    // The time base is fixed to the expected frame rate when the session is made.
    (void)ptsScale;
    {
        std::lock_guard guard(m_mutex);
        if (m_invalid) return false;
        m_jobs.push_back(Job{pixels, ptsValue, forceKeyFrame, std::move(handler)});
    }
    m_wake.notify_one();
    return true;
}

void X264CompressionSession::invalidate() {
    {
        std::lock_guard guard(m_mutex);
        if (m_invalid && !m_thread.joinable()) return;
        m_invalid = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void X264CompressionSession::run() {
    ::pthread_setname_np(::pthread_self(), "vessik-x264");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_invalid || !m_jobs.empty(); });
        if (m_invalid) return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        auto sample = encodeOne(job);
        job.handler(std::move(sample));
        lock.lock();
    }
}

std::optional<EncodedSample> X264CompressionSession::encodeOne(const Job& job) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 reads the planes and never writes them.
    in.img.plane[0] = const_cast<std::uint8_t*>(job.pixels->luma.data());
    in.img.i_stride[0] = job.pixels->width;
    in.img.plane[1] = const_cast<std::uint8_t*>(job.pixels->chroma.data());
    in.img.i_stride[1] = job.pixels->width;
    in.i_pts = job.pts;
    in.i_type = job.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(m_encoder, &nals, &count, &in, &out);
    if (size <= 0 || count <= 0) return std::nullopt;

    EncodedSample sample;
    sample.sequenceParameterSet = m_sps;
    sample.pictureParameterSet = m_pps;
    sample.nalLengthFieldSize = kLengthField;
    sample.data.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < count; ++i) {
        // The parameter sets already travel in front; anything else of the access unit goes in.
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS || nals[i].i_type == NAL_AUD) continue;
        sample.data.insert(sample.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    return sample;
}

}  // namespace vessik
