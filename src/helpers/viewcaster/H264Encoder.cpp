#include "helpers/viewcaster/H264Encoder.h"

#include <limits>

#include "helpers/viewcaster/CaptureError.h"
#include "helpers/viewcaster/X264CompressionSession.h"

namespace vessik {

namespace {

constexpr std::size_t kMaxParameterSet = 4096;
constexpr std::size_t kMaxNalData = CapturePipe::kMaxPayload - 1;

void appendBigEndian32(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

H264Encoder::H264Encoder(std::int64_t width, std::int64_t height, const CaptureQuality& quality,
                         std::shared_ptr<CapturePipe> pipe)
    : H264Encoder(width, height, quality, std::move(pipe), &X264CompressionSession::create) {}

H264Encoder::H264Encoder(std::int64_t width, std::int64_t height, const CaptureQuality& quality,
                         std::shared_ptr<CapturePipe> pipe, const H264SessionFactory& sessionFactory)
    : m_pipe(std::move(pipe)), m_fps(quality.fps), m_maxPending(maxPendingFor(quality.fps)) {
    if (!fitsInt32(width) || !fitsInt32(height) || quality.fps <= 0 || !m_pipe) {
        throw CaptureError(CaptureError::Kind::encoder);
    }
    m_session = sessionFactory(sessionSettings(static_cast<int>(width), static_cast<int>(height), quality));
    if (!m_session) throw CaptureError(CaptureError::Kind::encoder);
}

H264Encoder::~H264Encoder() {
    stop();
    m_queue.flush();
}

H264SessionSettings H264Encoder::sessionSettings(int width, int height, const CaptureQuality& quality) {
    H264SessionSettings settings;
    settings.width = width;
    settings.height = height;
    settings.realTime = true;
    settings.allowFrameReordering = false;
    settings.averageBitRate = quality.bitrate;
    // At most 1.5 times the average bit rate within any second.
    settings.dataRateLimitBytes = quality.bitrate * 3 / 16;
    settings.dataRateLimitSeconds = 1.0;
    settings.expectedFrameRate = quality.fps;
    settings.maxKeyFrameInterval = quality.fps / 2;
    settings.maxKeyFrameIntervalDuration = 0.5;
    return settings;
}

void H264Encoder::enable() {
    m_queue.post([this] { m_enabled = true; });
}

void H264Encoder::requestKeyframe() {
    m_queue.post([this] {
        m_requestedKeyframe = true;
        if (m_latestPixels) encode(m_latestPixels);
    });
}

void H264Encoder::stop() {
    m_queue.post([this] {
        m_enabled = false;
        m_latestPixels.reset();
        m_completedFrames.clear();
        if (m_session) {
            m_session->invalidate();
            m_session.reset();
        }
    });
}

void H264Encoder::stream(Nv12PictureRef pixels, FrameStatus status, OutputType type) {
    {
        std::lock_guard guard(m_deliveryLock);
        const bool waiting = m_delivery.has_value();
        if (waiting && m_delivery->status == FrameStatus::complete && status != FrameStatus::complete) return;
        m_delivery = Delivery{std::move(pixels), status, type};
        m_full.store(true, std::memory_order_release);
        if (waiting) return;  // the task already posted takes the newer delivery
    }
    m_queue.post([this] {
        std::optional<Delivery> delivery;
        {
            std::lock_guard guard(m_deliveryLock);
            delivery.swap(m_delivery);
        }
        if (delivery) takeFrame(*delivery);
        updateReadiness();
    });
}

void H264Encoder::updateReadiness() {
    // One picture may wait while another is encoded, so capture and encoding overlap; a second
    // would only be replaced unseen.
    bool full = m_enabled && m_latestUnsent;
    {
        std::lock_guard guard(m_deliveryLock);
        full = full || m_delivery.has_value();
    }
    const bool wasFull = m_full.exchange(full, std::memory_order_acq_rel);
    if (wasFull && !full && m_readyHandler) m_readyHandler();
}

void H264Encoder::takeFrame(const Delivery& delivery) {
    if (!m_enabled || delivery.type != OutputType::screen) return;
    if (!delivery.pixels || delivery.status != FrameStatus::complete) return;
    m_latestPixels = delivery.pixels;
    m_latestUnsent = true;
    encode(m_latestPixels);
}

void H264Encoder::encode(const Nv12PictureRef& pixels) {
    if (!m_enabled || framesInFlight() >= m_maxPending || !m_session) return;

    const bool forceKeyFrame = std::exchange(m_requestedKeyframe, false);
    const std::int64_t frame = ++m_frameNumber;
    if (pixels == m_latestPixels) m_latestUnsent = false;

    // The session guarantees no handler runs after invalidate(), which stop() calls on this
    // queue before the encoder can go away, so the handler may hold `this`.
    const bool submitted =
        m_session->encodeFrame(pixels, frame, m_fps, forceKeyFrame, [this, frame](std::optional<EncodedSample> sample) {
            auto packet = makePacket(std::move(sample));
            m_queue.post(
                [this, frame, packet = std::move(packet)]() mutable { finishEncoding(frame, std::move(packet)); });
        });
    if (!submitted) finishEncoding(frame, std::nullopt);
}

std::optional<H264Encoder::Packet> H264Encoder::makePacket(std::optional<EncodedSample> sample) {
    if (!sample) return std::nullopt;
    if (sample->data.empty() || sample->data.size() > kMaxNalData) return std::nullopt;
    const auto& sps = sample->sequenceParameterSet;
    const auto& pps = sample->pictureParameterSet;
    if (!sps || !pps || sample->nalLengthFieldSize != 4) return std::nullopt;
    if (sps->empty() || sps->size() > kMaxParameterSet) return std::nullopt;
    if (pps->empty() || pps->size() > kMaxParameterSet) return std::nullopt;

    const auto idr = inspectNALUnits(sample->data);
    if (!idr) return std::nullopt;

    Packet packet;
    packet.kind = static_cast<std::uint8_t>(*idr ? FrameKind::keyFrame : FrameKind::deltaFrame);
    packet.data.reserve(8 + sps->size() + pps->size() + sample->data.size());
    appendBigEndian32(packet.data, sps->size());
    appendBigEndian32(packet.data, pps->size());
    packet.data.insert(packet.data.end(), sps->begin(), sps->end());
    packet.data.insert(packet.data.end(), pps->begin(), pps->end());
    packet.data.insert(packet.data.end(), sample->data.begin(), sample->data.end());
    if (packet.data.size() > CapturePipe::kMaxPayload) return std::nullopt;
    return packet;
}

std::optional<bool> H264Encoder::inspectNALUnits(std::span<const std::uint8_t> data) {
    std::size_t offset = 0;
    bool idr = false;
    while (offset + 4 < data.size()) {
        const std::size_t length = (std::size_t{data[offset]} << 24) | (std::size_t{data[offset + 1]} << 16) |
                                   (std::size_t{data[offset + 2]} << 8) | std::size_t{data[offset + 3]};
        if (length == 0) return std::nullopt;
        if (data.size() - offset - 4 < length) return std::nullopt;
        if (!idr && (data[offset + 4] & 0x1f) == 5) idr = true;
        offset += 4 + length;
    }
    if (offset != data.size()) return std::nullopt;
    return idr;
}

void H264Encoder::finishEncoding(std::int64_t frame, std::optional<Packet> packet) {
    if (!m_enabled) return;
    if (frame < m_nextFrameToSend || m_completedFrames.contains(frame)) return;
    const bool arrived = packet.has_value();
    m_completedFrames.emplace(frame, CompletedFrame{std::move(packet)});

    for (auto next = m_completedFrames.find(m_nextFrameToSend); next != m_completedFrames.end();
         next = m_completedFrames.find(m_nextFrameToSend)) {
        auto released = std::move(next->second.packet);
        m_completedFrames.erase(next);
        ++m_nextFrameToSend;
        if (!released) {
            m_waitingForKeyframe = true;
            m_requestedKeyframe = true;
        } else if (released->kind == static_cast<std::uint8_t>(FrameKind::keyFrame)) {
            m_waitingForKeyframe = false;
            m_pipe->send(released->kind, released->data);
        } else if (!m_waitingForKeyframe) {
            m_pipe->send(released->kind, released->data);
        }
    }

    // A requested key frame does not wait for the screen to change, and neither does a changed
    // frame that arrived while the encoder was full: otherwise the reader would keep an old
    // picture until the next change.
    if (arrived && m_latestPixels && (m_requestedKeyframe || m_latestUnsent)) encode(m_latestPixels);
    updateReadiness();
}

}  // namespace vessik
