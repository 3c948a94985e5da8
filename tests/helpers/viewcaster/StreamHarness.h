#pragma once

// Shared pieces of the stream's end-to-end tests: viewcaster as a child of a private X server's
// fixture, and a frame reader with time-outs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "helpers/viewcaster/H264TestDecoder.h"
#include "helpers/viewcaster/PrivateXServer.h"
#include "support/TempDir.h"

namespace vessik::test {

// Reads exactly `size` bytes; false on end of file or when `deadline` passes.
inline bool readExactly(int fd, std::uint8_t* into, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct StreamFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
    json::Json message() const { return json::parseObject(std::string(payload.begin(), payload.end())); }
};

// The next frame, or nullopt at end of output or after the time-out.
inline std::optional<StreamFrame> readFrame(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    std::uint8_t header[5];
    if (!readExactly(fd, header, 5, deadline)) return std::nullopt;
    const std::size_t length =
        (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
    if (length == 0 || length > (4u << 20)) return std::nullopt;
    StreamFrame frame;
    frame.kind = header[4];
    frame.payload.resize(length - 1);
    if (!readExactly(fd, frame.payload.data(), frame.payload.size(), deadline)) return std::nullopt;
    return frame;
}

// True when nothing at all is left to read: the writer has closed its end.
inline bool atEndOfOutput(int fd, std::chrono::milliseconds limit) {
    pollfd waiter{fd, POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(limit.count())) <= 0) return false;
    std::uint8_t byte = 0;
    return ::read(fd, &byte, 1) == 0;
}

inline bool near(const std::array<int, 3>& seen, std::array<int, 3> expected, int tolerance = 24) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(seen[i] - expected[i]) > tolerance) return false;
    }
    return true;
}

// The private X server with the grant record in a private config folder; the fixture's
// connection paints the screen.
class XvfbStreamTest : public PrivateXServerTest {
protected:
    void SetUp() override {
        PrivateXServerTest::SetUp();
        if (HasFatalFailure()) return;
        ::mkdir(m_config.file("vessik").c_str(), 0700);
        grant(true, true);
    }

    void grant(bool screen, bool input) {
        const std::string record = std::string("{\"screenRecording\":") + (screen ? "true" : "false") +
                                   ",\"inputControl\":" + (input ? "true" : "false") + "}";
        const std::string path = m_config.file("vessik/viewcaster-permissions.json");
        const std::string temporary = path + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        ::close(fd);
        ASSERT_EQ(::rename(temporary.c_str(), path.c_str()), 0);
    }

    void paint(int x, int y, int width, int height, std::uint32_t rgb) {
        const xcb_gcontext_t gc = xcb_generate_id(m_x);
        xcb_create_gc(m_x, gc, m_screen->root, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(m_x, m_screen->root, gc, 1, &rectangle);
        xcb_free_gc(m_x, gc);
        std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));
    }

    std::unique_ptr<Child> startViewcaster(std::vector<std::string> arguments) {
        return Child::viewcaster(
            builtProgram("viewcaster"), std::move(arguments),
            std::vector<std::string>{"DISPLAY=" + m_display, "XDG_CONFIG_HOME=" + m_config.path(),
                                     "XDG_RUNTIME_DIR=" + m_config.path()});
    }

    // The next JSON message, skipping video; nullopt at the end or after the time-out.
    static std::optional<json::Json> nextMessage(Child& child,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto frame = readFrame(
                child.output(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!frame) return std::nullopt;
            if (frame->kind == 0) return frame->message();
        }
        return std::nullopt;
    }

    TempDir m_config;
};

}  // namespace vessik::test
