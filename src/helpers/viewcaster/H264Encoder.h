#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/CaptureQuality.h"
#include "helpers/viewcaster/H264CompressionSession.h"
#include "helpers/viewcaster/Nv12Picture.h"
#include "helpers/viewcaster/SerialQueue.h"

namespace vessik {

// Turns captured screen frames into H.264 access units and writes them, strictly in capture
// order, as key and delta frames through the stream's pipe. Low latency first: no reordering,
// a key frame at least every half second, at most one frame (two above 60 fps) inside the
// encoder, and never a delta frame whose reference the reader did not get.
//
// All state lives on `queue`; the public calls post to it and return at once.
class H264Encoder {
public:
    enum class OutputType { screen, audio };
    // Capture only changed frames as `complete`; the others carry no new picture.
    enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

    struct Packet {
        std::uint8_t kind = 0;  // FrameKind::keyFrame or FrameKind::deltaFrame
        std::vector<std::uint8_t> data;
    };
    struct CompletedFrame {
        std::optional<Packet> packet;  // absent: the frame failed
    };

    // On libx264. Throws CaptureError(encoder) when the encoder cannot be set up.
    H264Encoder(std::int64_t width, std::int64_t height, const CaptureQuality& quality,
                std::shared_ptr<CapturePipe> pipe);
    H264Encoder(std::int64_t width, std::int64_t height, const CaptureQuality& quality,
                std::shared_ptr<CapturePipe> pipe, const H264SessionFactory& sessionFactory);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    void enable();
    void stop();
    void requestKeyframe();

    // The capture stream's per-frame entry, from any thread. While the queue is busy only the
    // newest delivery waits (a complete frame is never replaced by one without a picture).
    void stream(Nv12PictureRef pixels, FrameStatus status, OutputType type = OutputType::screen);

    // True while no picture waits for the encoder: one handed in now is the next to be encoded.
    // From any thread.
    bool readyForPicture() const { return !m_full.load(std::memory_order_acquire); }
    // Runs on the encoder's queue each time it becomes ready again. Set before frames arrive.
    void setReadyHandler(std::function<void()> handler) { m_readyHandler = std::move(handler); }

    // Returns once the work posted before it has run; for an orderly end and for tests.
    void flush() { m_queue.flush(); }

    // True when the AVCC data holds an IDR unit, false when not, nullopt when the length fields
    // do not tile the data exactly.
    static std::optional<bool> inspectNALUnits(std::span<const std::uint8_t> data);
    static H264SessionSettings sessionSettings(int width, int height, const CaptureQuality& quality);
    static std::int64_t maxPendingFor(std::int32_t fps) { return fps <= 60 ? 1 : 2; }

private:
    struct Delivery {
        Nv12PictureRef pixels;
        FrameStatus status;
        OutputType type;
    };

    void takeFrame(const Delivery& delivery);
    void updateReadiness();
    void encode(const Nv12PictureRef& pixels);
    void finishEncoding(std::int64_t frame, std::optional<Packet> packet);
    std::int64_t framesInFlight() const { return m_frameNumber - m_nextFrameToSend + 1; }
    static std::optional<Packet> makePacket(std::optional<EncodedSample> sample);

    std::shared_ptr<CapturePipe> m_pipe;
    std::int32_t m_fps;
    std::int64_t m_maxPending;

    // Confined to m_queue.
    std::unique_ptr<H264CompressionSession> m_session;
    bool m_enabled = false;
    Nv12PictureRef m_latestPixels;
    bool m_latestUnsent = false;  // m_latestPixels arrived while the encoder was full
    bool m_requestedKeyframe = true;
    bool m_waitingForKeyframe = true;
    std::int64_t m_frameNumber = 0;
    std::int64_t m_nextFrameToSend = 1;
    std::map<std::int64_t, CompletedFrame> m_completedFrames;

    std::mutex m_deliveryLock;
    std::optional<Delivery> m_delivery;
    std::atomic<bool> m_full{false};
    std::function<void()> m_readyHandler;

    // Last member: its thread ends before anything it touches goes away.
    SerialQueue m_queue{"Vessik.viewcaster"};
};

}  // namespace vessik
