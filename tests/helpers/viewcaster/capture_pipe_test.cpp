#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/FrameReader.h"

namespace vessik {
namespace {

using test::FrameSink;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
    return std::vector<std::uint8_t>(size, value);
}

TEST(CapturePipe, onePayloadByteMakesSixBytes) {
    FrameSink sink;
    CapturePipe pipe(sink.fd());
    const std::uint8_t byte = 0xAB;
    pipe.send(FrameKind::jpeg, std::span(&byte, 1));
    EXPECT_EQ(sink.bytes(), (std::vector<std::uint8_t>{0, 0, 0, 2, 3, 0xAB}));
}

TEST(CapturePipe, lengthCountsKindByteAndEveryKindIsKept) {
    FrameSink sink;
    CapturePipe pipe(sink.fd());
    const std::string json = R"({"type":"ready"})";
    pipe.send(FrameKind::json, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    pipe.send(FrameKind::keyFrame, filled(300, 1));
    pipe.send(FrameKind::deltaFrame, filled(70000, 2));
    bool trailing = true;
    const auto frames = sink.frames(&trailing);
    EXPECT_FALSE(trailing);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, 0);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), json);
    EXPECT_EQ(frames[1].kind, 1);
    EXPECT_EQ(frames[1].payload.size(), 300u);
    EXPECT_EQ(frames[2].kind, 2);
    EXPECT_EQ(frames[2].payload.size(), 70000u);
    const auto bytes = sink.bytes();
    // 70001 = 0x00011171, big-endian.
    const std::size_t third = 5 + json.size() + 5 + 300;
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + third, bytes.begin() + third + 4)),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x11, 0x71}));
}

TEST(CapturePipe, sizeCapIsTwoMebibytesInclusive) {
    FrameSink sink;
    CapturePipe pipe(sink.fd());
    pipe.send(FrameKind::keyFrame, filled(CapturePipe::kMaxPayload, 7));
    pipe.send(FrameKind::keyFrame, filled(CapturePipe::kMaxPayload + 1, 8));  // dropped
    pipe.send(FrameKind::deltaFrame, filled(10, 9));                          // pipe stays open
    const auto bytes = sink.bytes();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)),
              (std::vector<std::uint8_t>{0x00, 0x20, 0x00, 0x01}));  // 2,097,153
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload.size(), CapturePipe::kMaxPayload);
    EXPECT_EQ(frames[1].payload, filled(10, 9));
    EXPECT_FALSE(pipe.closed());
}

TEST(CapturePipe, emptyPayloadWritesNothing) {
    FrameSink sink;
    CapturePipe pipe(sink.fd());
    pipe.send(FrameKind::json, {});
    EXPECT_TRUE(sink.bytes().empty());
    EXPECT_FALSE(pipe.closed());
}

TEST(CapturePipe, closedReaderClosesThePipeWithoutKillingTheProcess) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    CapturePipe pipe(writer.get());
    pipe.send(FrameKind::json, filled(4, '{'));
    EXPECT_FALSE(pipe.closed());
    reader.reset();
    // Without SIGPIPE ignored this write would end the test process.
    pipe.send(FrameKind::json, filled(4, '{'));
    EXPECT_TRUE(pipe.closed());
}

TEST(CapturePipe, staysClosedAfterAFailedWrite) {
    FrameSink sink;
    UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int slot = ::dup(readOnly.get());
    ASSERT_GE(slot, 0);
    UniqueFd slotFd(slot);
    CapturePipe pipe(slot);
    pipe.send(FrameKind::json, filled(3, 'x'));  // fails: read-only
    ASSERT_TRUE(pipe.closed());
    // The same descriptor number now could take bytes; a closed pipe must still write nothing.
    ASSERT_EQ(::dup2(sink.fd(), slot), slot);
    pipe.send(FrameKind::json, filled(3, 'y'));
    EXPECT_TRUE(sink.bytes().empty());
}

TEST(CapturePipe, framesFromManyThreadsNeverInterleave) {
    FrameSink sink;
    CapturePipe pipe(sink.fd());
    constexpr int kThreads = 4;
    constexpr int kFramesEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&pipe, t] {
            for (int i = 0; i < kFramesEach; ++i) {
                pipe.send(static_cast<std::uint8_t>(t),
                          filled(static_cast<std::size_t>(1000 + 37 * i), static_cast<std::uint8_t>(t)));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    bool trailing = true;
    const auto frames = sink.frames(&trailing);
    EXPECT_FALSE(trailing);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kFramesEach));
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.payload, filled(frame.payload.size(), frame.kind));
    }
}

}  // namespace
}  // namespace vessik
