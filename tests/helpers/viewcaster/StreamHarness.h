#pragma once

// Shared pieces of the stream's end-to-end tests: a private Xvfb, viewcaster as a child with
// pipes on both ends, a frame reader with time-outs and an H.264 decoder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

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
#include "support/TempDir.h"

namespace vessik::test {

using Clock = std::chrono::steady_clock;

// A child with pipes on its standard input and output, and extra environment; killed and
// reaped at the end, and killed by the kernel should the test process die first.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment = {},
          int keepOpen = -1) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_input.reset(in[1]);
        m_output.reset(out[0]);
        UniqueFd childIn(in[0]), childOut(out[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(childIn.get(), STDIN_FILENO);
            ::dup2(childOut.get(), STDOUT_FILENO);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
            if (keepOpen >= 0) ::fcntl(keepOpen, F_SETFD, 0);
            for (auto& assignment : environment) ::putenv(assignment.data());
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    int output() const { return m_output.get(); }
    void closeInput() { m_input.reset(); }
    bool write(const std::string& bytes) {
        return m_input && ::write(m_input.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Exit status, or nullopt when the child has not ended within the time.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > end) return std::nullopt;
            ::usleep(5000);
        }
        return std::nullopt;
    }
    void reap() {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_input;
    UniqueFd m_output;
};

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
    json::Json message() const {
        return json::parseObject(std::string(payload.begin(), payload.end()));
    }
};

// The next frame, or nullopt at end of output or after the time-out.
inline std::optional<StreamFrame> readFrame(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    std::uint8_t header[5];
    if (!readExactly(fd, header, 5, deadline)) return std::nullopt;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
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

inline std::uint32_t bigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// A video payload as an Annex B byte stream; empty when its layout is broken.
inline std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& payload) {
    static const std::uint8_t kStart[] = {0, 0, 0, 1};
    if (payload.size() < 8) return {};
    const std::size_t s = bigEndian32(payload, 0), p = bigEndian32(payload, 4);
    if (s < 1 || s > 4096 || p < 1 || p > 4096 || 8 + s + p >= payload.size()) return {};
    std::vector<std::uint8_t> stream;
    auto append = [&](std::size_t from, std::size_t length) {
        stream.insert(stream.end(), kStart, kStart + 4);
        stream.insert(stream.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
                      payload.begin() + static_cast<std::ptrdiff_t>(from + length));
    };
    append(8, s);
    append(8 + s, p);
    for (std::size_t at = 8 + s + p; at < payload.size();) {
        if (at + 4 > payload.size()) return {};
        const std::size_t length = bigEndian32(payload, at);
        if (length == 0 || at + 4 + length > payload.size()) return {};
        append(at + 4, length);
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

    bool decode(const std::vector<std::uint8_t>& payload) {
        const auto stream = annexB(payload);
        if (stream.empty() || av_new_packet(m_packet, static_cast<int>(stream.size())) < 0) return false;
        std::copy(stream.begin(), stream.end(), m_packet->data);
        const int sent = avcodec_send_packet(m_context, m_packet);
        av_packet_unref(m_packet);
        if (sent < 0) return false;
        return avcodec_receive_frame(m_context, m_frame) == 0;
    }
    // The colour at a point of the last picture, back in 8-bit RGB (BT.709, limited range).
    std::array<int, 3> rgb(int x, int y) const {
        const double luma = m_frame->data[0][y * m_frame->linesize[0] + x] - 16.0;
        const double cb = m_frame->data[1][(y / 2) * m_frame->linesize[1] + x / 2] - 128.0;
        const double cr = m_frame->data[2][(y / 2) * m_frame->linesize[2] + x / 2] - 128.0;
        auto clamp = [](double v) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v)))); };
        return {clamp(1.1644 * luma + 1.7927 * cr), clamp(1.1644 * luma - 0.2132 * cb - 0.5329 * cr),
                clamp(1.1644 * luma + 2.1124 * cb)};
    }
    int width() const { return m_frame->width; }
    int height() const { return m_frame->height; }

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_open = false;
};

inline bool near(const std::array<int, 3>& seen, std::array<int, 3> expected, int tolerance = 24) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(seen[i] - expected[i]) > tolerance) return false;
    }
    return true;
}

inline std::string readLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string line;
    char c = 0;
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd waiter{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiter, 1, static_cast<int>(left)) <= 0) return line;
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

inline ChildResult runTool(const std::string& program, std::vector<std::string> arguments) {
    ChildRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.timeout = std::chrono::seconds(10);
    return runChild(request);
}

// A private Xvfb wider than the physical screen it pretends to have (one 1920x1080 monitor
// "PHYSICAL" on the left), the grant record in a private config folder, and one connection of
// the fixture's own that keeps the server from resetting and paints the screen.
class XvfbStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
        m_xvfb = std::make_unique<Child>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", std::to_string(writeEnd.get()), "-screen", "0", "3840x1080x24",
                                     "-nolisten", "tcp", "-noreset"},
            std::vector<std::string>{}, writeEnd.get());
        ASSERT_GT(m_xvfb->pid(), 0);
        writeEnd.reset();
        const std::string number = readLine(readEnd.get());
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        m_x = xcb_connect(m_display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_x), 0);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        ASSERT_TRUE(runTool("/usr/bin/xrandr", {"--setmonitor", "PHYSICAL", "1920/509x1080/286+0+0", "screen"})
                        .exitedWith(0));
        ::mkdir(m_config.file("vessik").c_str(), 0700);
        grant(true, true);
    }

    void TearDown() override {
        if (m_x) xcb_disconnect(m_x);
        m_xvfb.reset();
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
        return std::make_unique<Child>(builtProgram("viewcaster"), std::move(arguments),
                                       std::vector<std::string>{"DISPLAY=" + m_display,
                                                                "XDG_CONFIG_HOME=" + m_config.path(),
                                                                "XDG_RUNTIME_DIR=" + m_config.path()});
    }

    // The next JSON message, skipping video; nullopt at the end or after the time-out.
    static std::optional<json::Json> nextMessage(Child& child, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto frame = readFrame(child.output(),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!frame) return std::nullopt;
            if (frame->kind == 0) return frame->message();
        }
        return std::nullopt;
    }

    std::unique_ptr<Child> m_xvfb;
    std::string m_display;
    TempDir m_config;
    xcb_connection_t* m_x = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

}  // namespace vessik::test
