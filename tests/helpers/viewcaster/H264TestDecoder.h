#pragma once

// Reading the stream's H.264 access units back: our length-prefixed layout as an Annex B byte
// stream, and a libavcodec decoder that shows what a phone would see.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vessik::test {

inline std::uint32_t bigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// The access-unit payload as an Annex B byte stream; empty when the layout is broken.
inline std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& payload) {
    static const std::uint8_t kStart[] = {0, 0, 0, 1};
    if (payload.size() < 8) return {};
    const std::size_t s = bigEndian32(payload, 0), p = bigEndian32(payload, 4);
    if (s < 1 || s > 4096 || p < 1 || p > 4096 || 8 + s + p >= payload.size()) return {};
    if ((payload[8] & 0x1f) != 7 || (payload[8 + s] & 0x1f) != 8) return {};
    std::vector<std::uint8_t> stream;
    stream.insert(stream.end(), kStart, kStart + 4);
    stream.insert(stream.end(), payload.begin() + 8, payload.begin() + static_cast<std::ptrdiff_t>(8 + s));
    stream.insert(stream.end(), kStart, kStart + 4);
    stream.insert(stream.end(), payload.begin() + static_cast<std::ptrdiff_t>(8 + s),
                  payload.begin() + static_cast<std::ptrdiff_t>(8 + s + p));
    std::size_t at = 8 + s + p;
    while (at < payload.size()) {
        if (at + 4 > payload.size()) return {};
        const std::size_t length = bigEndian32(payload, at);
        if (length == 0 || at + 4 + length > payload.size()) return {};
        stream.insert(stream.end(), kStart, kStart + 4);
        stream.insert(stream.end(), payload.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return stream;
}

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = avcodec_alloc_context3(codec);
        m_context->thread_count = 1;
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_open = avcodec_open2(m_context, codec, nullptr) == 0;
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    bool open() const { return m_open; }

    // Decodes one Annex B access unit; false when the decoder refuses it or gives no picture.
    bool decode(const std::vector<std::uint8_t>& stream) {
        if (stream.empty() || av_new_packet(m_packet, static_cast<int>(stream.size())) < 0) return false;
        std::copy(stream.begin(), stream.end(), m_packet->data);
        const int sent = avcodec_send_packet(m_context, m_packet);
        av_packet_unref(m_packet);
        if (sent < 0) return false;
        return avcodec_receive_frame(m_context, m_frame) == 0;
    }
    // Decodes one video payload as the stream carries it.
    bool decodePayload(const std::vector<std::uint8_t>& payload) { return decode(annexB(payload)); }

    // Y, Cb, Cr at a point of the last picture.
    std::array<int, 3> sample(int x, int y) const {
        return {m_frame->data[0][y * m_frame->linesize[0] + x],
                m_frame->data[1][(y / 2) * m_frame->linesize[1] + x / 2],
                m_frame->data[2][(y / 2) * m_frame->linesize[2] + x / 2]};
    }
    // The colour at a point of the last picture, back in 8-bit RGB (BT.709, limited range).
    std::array<int, 3> rgb(int x, int y) const {
        const auto [y8, cb8, cr8] = sample(x, y);
        const double luma = y8 - 16.0, cb = cb8 - 128.0, cr = cr8 - 128.0;
        auto clamp = [](double v) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v)))); };
        return {clamp(1.1644 * luma + 1.7927 * cr), clamp(1.1644 * luma - 0.2132 * cb - 0.5329 * cr),
                clamp(1.1644 * luma + 2.1124 * cb)};
    }
    int width() const { return m_frame->width; }
    int height() const { return m_frame->height; }
    int colourMatrix() const { return m_frame->colorspace; }
    bool limitedRange() const { return m_frame->color_range != AVCOL_RANGE_JPEG; }

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_open = false;
};

}  // namespace vessik::test
