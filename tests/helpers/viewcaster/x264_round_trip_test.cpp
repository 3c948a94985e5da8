#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helpers/viewcaster/FrameReader.h"
#include "helpers/viewcaster/H264TestDecoder.h"
#include "helpers/viewcaster/H264Encoder.h"
#include "helpers/viewcaster/Nv12Converter.h"

namespace vessik {
namespace {

using test::annexB;
using test::bigEndian32;
using test::Decoder;
using test::Frame;
using test::FrameSink;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr std::int32_t kFps = 30;

struct Rgb {
    int r, g, b;
};
const Rgb kPalette[] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}, {20, 20, 20}, {200, 180, 30}};

// Four quadrants; the colours rotate with `shift` so every frame differs from the last.
Rgb quadrantColour(int quadrant, int shift) { return kPalette[(quadrant + shift) % 6]; }

Nv12PictureRef blocks(Nv12Converter& converter, int shift) {
    const std::size_t stride = kWidth * 4;
    std::vector<std::uint8_t> bgrx(stride * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = quadrantColour((y >= kHeight / 2) * 2 + (x >= kWidth / 2), shift);
            auto* p = &bgrx[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
            p[0] = static_cast<std::uint8_t>(c.b);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.r);
        }
    }
    auto picture = std::make_shared<Nv12Picture>(kWidth, kHeight);
    EXPECT_TRUE(converter.convert(bgrx.data(), stride, kWidth, kHeight, *picture));
    return picture;
}

std::array<int, 3> expectedYuv(Rgb c) {
    const double y = 16 + 0.1826 * c.r + 0.6142 * c.g + 0.0620 * c.b;
    const double cb = 128 - 0.1006 * c.r - 0.3386 * c.g + 0.4392 * c.b;
    const double cr = 128 + 0.4392 * c.r - 0.3989 * c.g - 0.0403 * c.b;
    return {static_cast<int>(std::lround(y)), static_cast<int>(std::lround(cb)), static_cast<int>(std::lround(cr))};
}

void expectQuadrants(const Decoder& decoder, int shift, const std::string& where) {
    const int xs[] = {kWidth / 4, 3 * kWidth / 4};
    const int ys[] = {kHeight / 4, 3 * kHeight / 4};
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        const auto got = decoder.sample(xs[quadrant % 2], ys[quadrant / 2]);
        const auto want = expectedYuv(quadrantColour(quadrant, shift));
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_NEAR(got[plane], want[plane], 6) << where << " quadrant " << quadrant << " plane " << plane;
        }
    }
}

bool waitForFrames(const FrameSink& sink, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.frames().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(X264RoundTrip, colourBlocksSurviveEncodingAndDecoding) {
    FrameSink sink;
    auto pipe = std::make_shared<CapturePipe>(sink.fd());
    H264Encoder encoder(kWidth, kHeight, CaptureQuality{kWidth, kHeight, kFps, 2'000'000}, pipe);
    Nv12Converter converter;
    encoder.enable();

    constexpr int kFrames = 45;
    constexpr int kRequestAfter = 20;
    std::vector<int> shiftOfFrame;  // which picture each written frame shows
    std::size_t requestedIndex = 0;
    for (int i = 0; i < kFrames; ++i) {
        encoder.stream(blocks(converter, i), H264Encoder::FrameStatus::complete);
        shiftOfFrame.push_back(i);
        ASSERT_TRUE(waitForFrames(sink, shiftOfFrame.size())) << "frame " << i << " never came out";
        if (i == kRequestAfter) {
            encoder.requestKeyframe();
            shiftOfFrame.push_back(i);  // the same picture again, as a key frame
            requestedIndex = shiftOfFrame.size() - 1;
            ASSERT_TRUE(waitForFrames(sink, shiftOfFrame.size()));
        }
    }
    encoder.stop();
    encoder.flush();

    bool trailing = true;
    const auto frames = sink.frames(&trailing);
    EXPECT_FALSE(trailing);
    ASSERT_EQ(frames.size(), shiftOfFrame.size());
    EXPECT_EQ(frames.front().kind, 1) << "the first frame must be a key frame";
    EXPECT_EQ(frames[requestedIndex].kind, 1) << "a requested key frame";

    // Key frames at least every fps/2 frames.
    std::size_t lastKey = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].kind == 1 || frames[i].kind == 2);
        if (frames[i].kind == 1) lastKey = i;
        EXPECT_LE(i - lastKey, static_cast<std::size_t>(kFps / 2 - 1)) << "no key frame in time at " << i;
        EXPECT_EQ(
            H264Encoder::inspectNALUnits(std::vector<std::uint8_t>(
                frames[i].payload.begin() + 8 + bigEndian32(frames[i].payload, 0) + bigEndian32(frames[i].payload, 4),
                frames[i].payload.end())),
            frames[i].kind == 1);
    }

    Decoder decoder;
    ASSERT_TRUE(decoder.open());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto stream = annexB(frames[i].payload);
        ASSERT_FALSE(stream.empty()) << "frame " << i << " breaks the access-unit layout";
        ASSERT_TRUE(decoder.decode(stream)) << "frame " << i;
        ASSERT_EQ(decoder.width(), kWidth);
        ASSERT_EQ(decoder.height(), kHeight);
        expectQuadrants(decoder, shiftOfFrame[i], "frame " + std::to_string(i));
    }
    EXPECT_EQ(decoder.colourMatrix(), AVCOL_SPC_BT709);
    EXPECT_TRUE(decoder.limitedRange());

    // Every key frame carries what a reader needs to start there.
    Decoder lateJoiner;
    ASSERT_TRUE(lateJoiner.open());
    for (std::size_t i = requestedIndex; i < frames.size(); ++i) {
        ASSERT_TRUE(lateJoiner.decode(annexB(frames[i].payload))) << "frame " << i;
        expectQuadrants(lateJoiner, shiftOfFrame[i], "late joiner, frame " + std::to_string(i));
    }
}

// A screen where everything changes every frame (video, a busy animation) still gets key frames
// only on schedule: scene-change detection would turn most frames into key frames.
TEST(X264RoundTrip, busyPicturesGetKeyFramesOnlyOnSchedule) {
    FrameSink sink;
    auto pipe = std::make_shared<CapturePipe>(sink.fd());
    H264Encoder encoder(kWidth, kHeight, CaptureQuality{kWidth, kHeight, kFps, 2'000'000}, pipe);
    encoder.enable();

    constexpr int kFrames = 45;
    std::uint32_t seed = 12345;
    for (int i = 0; i < kFrames; ++i) {
        auto picture = std::make_shared<Nv12Picture>(kWidth, kHeight);
        for (auto& byte : picture->luma)
            byte = static_cast<std::uint8_t>(16 + ((seed = seed * 1664525u + 1013904223u) >> 24) % 220);
        for (auto& byte : picture->chroma)
            byte = static_cast<std::uint8_t>(16 + ((seed = seed * 1664525u + 1013904223u) >> 24) % 224);
        encoder.stream(picture, H264Encoder::FrameStatus::complete);
        ASSERT_TRUE(waitForFrames(sink, static_cast<std::size_t>(i) + 1)) << "frame " << i << " never came out";
    }
    encoder.stop();
    encoder.flush();

    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    std::size_t keyFrames = 0;
    for (const auto& frame : frames) keyFrames += frame.kind == 1;
    EXPECT_LE(keyFrames, static_cast<std::size_t>(kFrames / (kFps / 2) + 1));
}

}  // namespace
}  // namespace vessik
