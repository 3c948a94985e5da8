#include <gtest/gtest.h>

#include <mutex>

#include "helpers/viewcaster/CaptureError.h"
#include "helpers/viewcaster/FrameReader.h"
#include "helpers/viewcaster/H264Encoder.h"
#include "helpers/viewcaster/X264CompressionSession.h"

namespace vessik {
namespace {

using Status = H264Encoder::FrameStatus;
using test::FrameSink;

// A compression session whose frames finish when, and how, the test says.
struct ScriptedSession {
    struct Submission {
        std::int64_t pts;
        std::int32_t scale;
        bool forced;
        Nv12PictureRef pixels;
        EncodeOutputHandler handler;
    };
    std::mutex lock;
    std::vector<Submission> submissions;
    std::optional<H264SessionSettings> settings;
    bool refuseSubmit = false;
    bool invalidated = false;

    H264SessionFactory factory() {
        return [this](const H264SessionSettings& given) -> std::unique_ptr<H264CompressionSession> {
            settings = given;
            return std::make_unique<Session>(*this);
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return submissions.size();
    }
    Submission at(std::size_t index) {
        std::lock_guard guard(lock);
        return submissions.at(index);
    }

    class Session : public H264CompressionSession {
    public:
        explicit Session(ScriptedSession& script) : m_script(script) {}
        bool encodeFrame(const Nv12PictureRef& pixels, std::int64_t pts, std::int32_t scale, bool forced,
                         EncodeOutputHandler handler) override {
            std::lock_guard guard(m_script.lock);
            if (m_script.refuseSubmit) return false;
            m_script.submissions.push_back({pts, scale, forced, pixels, std::move(handler)});
            return true;
        }
        void invalidate() override { m_script.invalidated = true; }

    private:
        ScriptedSession& m_script;
    };
};

const std::vector<std::uint8_t> kSps{0x67, 0x4d, 0x00, 0x28};
const std::vector<std::uint8_t> kPps{0x68, 0xee, 0x3c, 0x80};

std::vector<std::uint8_t> unitsOf(std::initializer_list<std::vector<std::uint8_t>> units) {
    std::vector<std::uint8_t> data;
    for (const auto& unit : units) {
        const auto n = unit.size();
        data.insert(data.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        data.insert(data.end(), unit.begin(), unit.end());
    }
    return data;
}

EncodedSample sample(std::vector<std::uint8_t> data) {
    EncodedSample s;
    s.sequenceParameterSet = kSps;
    s.pictureParameterSet = kPps;
    s.data = std::move(data);
    return s;
}
EncodedSample keySample() { return sample(unitsOf({{0x06, 0x05}, {0x65, 0x88, 0x84}})); }
EncodedSample deltaSample() { return sample(unitsOf({{0x41, 0x9a, 0x02}})); }

Nv12PictureRef picture() { return std::make_shared<Nv12Picture>(16, 16); }

struct Harness {
    explicit Harness(std::int32_t fps)
        : pipe(std::make_shared<CapturePipe>(sink.fd())),
          encoder(16, 16, CaptureQuality{16, 16, fps, 1'000'000}, pipe, script.factory()) {}

    Nv12PictureRef deliver(Status status = Status::complete) {
        auto pixels = picture();
        encoder.stream(pixels, status);
        encoder.flush();
        return pixels;
    }
    void finish(std::size_t index, std::optional<EncodedSample> result) {
        script.at(index).handler(std::move(result));
        encoder.flush();
    }
    std::vector<std::uint8_t> kinds() const {
        std::vector<std::uint8_t> result;
        for (const auto& frame : sink.frames()) result.push_back(frame.kind);
        return result;
    }
    void start() {
        encoder.enable();
        encoder.flush();
    }

    FrameSink sink;
    std::shared_ptr<CapturePipe> pipe;
    ScriptedSession script;
    H264Encoder encoder;
};

using Kinds = std::vector<std::uint8_t>;

TEST(H264Encoder, takesOnlyCompleteScreenFramesWhileEnabled) {
    Harness h(60);
    h.deliver();
    EXPECT_EQ(h.script.count(), 0u) << "disabled encoder took a frame";
    h.start();
    h.deliver(Status::idle);
    h.deliver(Status::blank);
    h.encoder.stream(picture(), Status::complete, H264Encoder::OutputType::audio);
    h.encoder.stream(nullptr, Status::complete);
    h.encoder.flush();
    EXPECT_EQ(h.script.count(), 0u);
    h.deliver();
    ASSERT_EQ(h.script.count(), 1u);
    EXPECT_TRUE(h.script.at(0).forced) << "the first frame must be a forced key frame";
    EXPECT_EQ(h.script.at(0).pts, 1);
    EXPECT_EQ(h.script.at(0).scale, 60);
}

TEST(H264Encoder, releasesOutOfOrderFramesInSubmissionOrder) {
    Harness h(120);  // two frames in flight
    h.start();
    h.deliver();
    h.deliver();
    ASSERT_EQ(h.script.count(), 2u);
    EXPECT_FALSE(h.script.at(1).forced);
    h.finish(1, deltaSample());
    EXPECT_TRUE(h.kinds().empty()) << "frame 2 went out before frame 1";
    h.finish(0, keySample());
    EXPECT_EQ(h.kinds(), (Kinds{1, 2}));
}

TEST(H264Encoder, deltaFramesBeforeTheFirstKeyFrameNeverAppear) {
    Harness h(120);
    h.start();
    h.deliver();
    h.deliver();
    h.finish(0, deltaSample());
    h.finish(1, keySample());
    EXPECT_EQ(h.kinds(), (Kinds{1}));
}

TEST(H264Encoder, failedFrameForcesKeyFrameAndDropsDeltasUntilThen) {
    Harness h(120);
    h.start();
    h.deliver();
    h.finish(0, keySample());
    h.deliver();
    h.deliver();
    ASSERT_EQ(h.script.count(), 3u);
    h.finish(1, std::nullopt);  // frame 2 failed
    EXPECT_EQ(h.script.count(), 3u) << "a failed frame must not re-encode at once";
    h.finish(2, deltaSample());  // frame 3 depends on the lost frame: dropped
    ASSERT_EQ(h.script.count(), 4u) << "the requested key frame must be encoded from the last picture";
    EXPECT_TRUE(h.script.at(3).forced);
    EXPECT_EQ(h.script.at(3).pixels, h.script.at(2).pixels);
    h.finish(3, keySample());
    h.deliver();
    EXPECT_FALSE(h.script.at(4).forced);
    h.finish(4, deltaSample());
    EXPECT_EQ(h.kinds(), (Kinds{1, 1, 2}));
}

TEST(H264Encoder, refusedSubmitCountsAsFailedFrame) {
    Harness h(60);
    h.start();
    h.deliver();
    h.finish(0, keySample());
    h.script.refuseSubmit = true;
    h.deliver();
    h.script.refuseSubmit = false;
    h.deliver();
    ASSERT_EQ(h.script.count(), 2u);
    EXPECT_TRUE(h.script.at(1).forced);
    EXPECT_EQ(h.script.at(1).pts, 3) << "the refused frame still used its number";
}

TEST(H264Encoder, keyFrameRequestEncodesTheLastPictureAtOnce) {
    Harness h(60);
    h.start();
    const auto first = h.deliver();
    h.finish(0, keySample());
    h.encoder.requestKeyframe();
    h.encoder.flush();
    ASSERT_EQ(h.script.count(), 2u);
    EXPECT_TRUE(h.script.at(1).forced);
    EXPECT_EQ(h.script.at(1).pixels, first);
}

TEST(H264Encoder, oneFrameInFlightAndTheHeldBackPictureFollows) {
    Harness h(60);
    h.start();
    h.deliver();
    const auto second = h.deliver();
    const auto third = h.deliver();
    ASSERT_EQ(h.script.count(), 1u) << "more than one frame inside the encoder at 60 fps";
    h.finish(0, keySample());
    // The screen changed while the encoder was full: the newest picture goes next.
    ASSERT_EQ(h.script.count(), 2u);
    EXPECT_EQ(h.script.at(1).pixels, third);
    EXPECT_NE(h.script.at(1).pixels, second);
    EXPECT_FALSE(h.script.at(1).forced);
    h.finish(1, deltaSample());
    EXPECT_EQ(h.script.count(), 2u) << "nothing new to encode";
}

TEST(H264Encoder, outputArrivingAfterStopIsNotWritten) {
    Harness h(60);
    h.start();
    h.deliver();
    h.encoder.stop();
    h.encoder.flush();
    EXPECT_TRUE(h.script.invalidated);
    h.finish(0, keySample());
    h.deliver();
    EXPECT_TRUE(h.sink.bytes().empty());
    EXPECT_EQ(h.script.count(), 1u);
}

TEST(H264Encoder, payloadCarriesBothParameterSetsThenTheUnits) {
    Harness h(60);
    h.start();
    h.deliver();
    h.finish(0, keySample());
    const auto frames = h.sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::uint8_t> expected{0, 0, 0, 4, 0, 0, 0, 4};
    expected.insert(expected.end(), kSps.begin(), kSps.end());
    expected.insert(expected.end(), kPps.begin(), kPps.end());
    const auto units = keySample().data;
    expected.insert(expected.end(), units.begin(), units.end());
    EXPECT_EQ(frames[0].payload, expected);
}

TEST(H264Encoder, invalidOutputIsAFailedFrame) {
    struct Case {
        const char* name;
        EncodedSample sample;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto change) {
        auto s = keySample();
        change(s);
        cases.push_back({name, std::move(s)});
    };
    add("no sequence parameter set", [](EncodedSample& s) { s.sequenceParameterSet.reset(); });
    add("empty picture parameter set", [](EncodedSample& s) { s.pictureParameterSet->clear(); });
    add("parameter set over 4096", [](EncodedSample& s) { s.sequenceParameterSet->resize(4097, 1); });
    add("2-byte length fields", [](EncodedSample& s) { s.nalLengthFieldSize = 2; });
    add("empty data", [](EncodedSample& s) { s.data.clear(); });
    add("stray byte", [](EncodedSample& s) { s.data.push_back(0); });
    add("zero-length unit", [](EncodedSample& s) { s.data.insert(s.data.begin(), {0, 0, 0, 0}); });
    add("data over 2,097,151",
        [](EncodedSample& s) { s.data = unitsOf({std::vector<std::uint8_t>(2'097'151 - 4 + 1, 0x65)}); });
    add("payload over 2 MiB", [](EncodedSample& s) {
        s.sequenceParameterSet->resize(4096, 1);
        s.pictureParameterSet->resize(4096, 1);
        s.data = unitsOf({std::vector<std::uint8_t>(2'097'151 - 4, 0x65)});
    });
    for (auto& c : cases) {
        Harness h(60);
        h.start();
        h.deliver();
        h.finish(0, std::move(c.sample));
        EXPECT_TRUE(h.sink.bytes().empty()) << c.name;
        h.deliver();
        ASSERT_EQ(h.script.count(), 2u) << c.name;
        EXPECT_TRUE(h.script.at(1).forced) << c.name << ": no key frame asked for after the failure";
    }
}

TEST(H264Encoder, largestValidPayloadIsWritten) {
    Harness h(60);
    h.start();
    h.deliver();
    auto s = keySample();
    s.sequenceParameterSet->resize(4096, 1);
    s.pictureParameterSet->resize(4096, 1);
    s.data = unitsOf({std::vector<std::uint8_t>(2'097'152 - 8 - 8192 - 4, 0x65)});
    h.finish(0, std::move(s));
    const auto frames = h.sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 2'097'152u);
}

TEST(H264Encoder, inspectNALUnits) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 0x65}, true},
        {{0, 0, 0, 1, 0x41}, false},
        {{0, 0, 0, 2, 0x65}, std::nullopt},
        {{0, 0, 0, 0}, std::nullopt},
        {{0, 0, 0, 1, 0x41, 0}, std::nullopt},
        {{0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}, std::nullopt},
        {{0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x25, 0x00}, true},  // IDR (nal_ref_idc 1) after a non-IDR unit
        {{}, false},
        {{0, 0, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H264Encoder::inspectNALUnits(c.data), c.expected) << ::testing::PrintToString(c.data);
    }
}

TEST(H264Encoder, sessionSettingsFollowTheQuality) {
    ScriptedSession script;
    auto pipe = std::make_shared<CapturePipe>(-1);
    H264Encoder encoder(1920, 1080, *CaptureQuality::create(1080, 120), pipe, script.factory());
    ASSERT_TRUE(script.settings);
    const auto& s = *script.settings;
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_TRUE(s.realTime);
    EXPECT_FALSE(s.allowFrameReordering);
    EXPECT_EQ(s.averageBitRate, 18'000'000);
    EXPECT_EQ(s.dataRateLimitBytes, 3'375'000);
    EXPECT_EQ(s.dataRateLimitSeconds, 1.0);
    EXPECT_EQ(s.expectedFrameRate, 120);
    EXPECT_EQ(s.maxKeyFrameInterval, 60);
    EXPECT_EQ(s.maxKeyFrameIntervalDuration, 0.5);

    const auto at24 = H264Encoder::sessionSettings(1280, 720, CaptureQuality{1280, 720, 24, 3'600'000});
    EXPECT_EQ(at24.maxKeyFrameInterval, 12);
    EXPECT_EQ(X264CompressionSession::keyFrameInterval(at24), 12);
    EXPECT_EQ(X264CompressionSession::keyFrameInterval(s), 60);
    auto at1 = at24;
    at1.expectedFrameRate = 1;
    at1.maxKeyFrameInterval = 0;
    EXPECT_EQ(X264CompressionSession::keyFrameInterval(at1), 1) << "half a second at 1 fps is every frame";
    EXPECT_EQ(H264Encoder::maxPendingFor(60), 1);
    EXPECT_EQ(H264Encoder::maxPendingFor(61), 2);
}

TEST(H264Encoder, setupFailureIsCaptureErrorEncoder) {
    auto pipe = std::make_shared<CapturePipe>(-1);
    const H264SessionFactory refuse = [](const H264SessionSettings&) { return nullptr; };
    try {
        H264Encoder encoder(1920, 1080, CaptureQuality::standard, pipe, refuse);
        FAIL() << "no error";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::encoder);
    }
    EXPECT_THROW(H264Encoder(std::int64_t{1} << 32, 1080, CaptureQuality::standard, pipe), CaptureError);
    EXPECT_THROW(H264Encoder(1921, 1080, CaptureQuality::standard, pipe), CaptureError) << "odd width on libx264";
}

}  // namespace
}  // namespace vessik
