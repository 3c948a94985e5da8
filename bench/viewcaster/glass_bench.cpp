// The desktop stream end to end: the real viewcaster session beside ffmpeg's x11grab + libx264,
// in one run, alternating (A B A B), under the X display of DISPLAY (1920x1080).
//
//   viewcaster_glass_bench VIEWCASTER ROUNDS SECONDS FPS [CPUS]
//
// For each round and side, a painter animates the screen at FPS and flips a marker square
// between black and white at irregular moments; the side's output is decoded as it arrives
// (the session's frames from its standard output, ffmpeg's H.264 over RTP on 127.0.0.1, whose
// marker bit closes each access unit without waiting for the next).
// Glass-to-glass latency is the time from the flip reaching the X server to the first decoded
// picture that shows it. CPU is the side's whole process (user + system, from wait4); frames per
// second count the pictures actually delivered and decoded. CPUS ("0-3") pins each side with
// taskset. A session that says "stopped" before the end is reported as such, without figures.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMarker = 120;  // the marker square's side, at the top left
constexpr int kMarkerProbe = kMarker / 2;
constexpr auto kFlipEvery = std::chrono::milliseconds(180);
constexpr auto kFlipJitter = 80;  // milliseconds added at random

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// --- the painter ---------------------------------------------------------------------------

enum class Marker { none, black, white };

struct PendingFlip {
    bool white = false;
    Clock::time_point at;
};

class Painter {
public:
    explicit Painter(int fps) : m_fps(fps) {}
    ~Painter() { stop(); }

    void start() {
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
    }
    // A decoded picture whose marker shows this colour.
    void seen(Marker marker, Clock::time_point when) {
        std::lock_guard guard(m_lock);
        if (!m_pending || marker != (m_pending->white ? Marker::white : Marker::black)) return;
        m_latencies.push_back(msBetween(m_pending->at, when));
        m_pending.reset();
    }
    std::vector<double> latencies() {
        std::lock_guard guard(m_lock);
        return m_latencies;
    }
    int missed() {
        std::lock_guard guard(m_lock);
        return m_missed;
    }

private:
    void run() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t root = screen->root;
        const int width = screen->width_in_pixels, height = screen->height_in_pixels;
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, root, 0, nullptr);
        std::mt19937 random(7);
        std::vector<std::uint8_t> noise(256 * 256 * 4);
        const auto colour = [&](std::uint32_t rgb) { xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb); };
        const auto fill = [&](int x, int y, int w, int h) {
            const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
            xcb_poly_fill_rectangle(c, root, gc, 1, &r);
        };
        bool white = false;
        auto nextFlip = Clock::now() + kFlipEvery;
        const auto interval = std::chrono::microseconds(1'000'000 / m_fps);
        auto next = Clock::now();
        for (int frame = 0; m_running; ++frame) {
            // Moving boxes over a band of noise, never over the marker.
            colour(0x203040);
            fill(kMarker, 0, width - kMarker, height);
            fill(0, kMarker, kMarker, height - kMarker);
            for (int box = 0; box < 12; ++box) {
                colour(0x101010u * static_cast<std::uint32_t>(box + 1) ^ 0xC03070u);
                fill(kMarker + 40 + (box * 157 + frame * (4 + box)) % (width - 400),
                     (box * 89 + frame * (2 + box % 3)) % (height - 150), 200, 150);
            }
            for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
            for (int tile = 0; tile < 3; ++tile) {
                xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, 256, 256,
                              static_cast<std::int16_t>(200 + tile * 600 + (frame * 3) % 200),
                              static_cast<std::int16_t>(height - 400), 0, screen->root_depth,
                              static_cast<std::uint32_t>(noise.size()), noise.data());
            }
            const bool flip = Clock::now() >= nextFlip;
            if (flip) white = !white;
            colour(white ? 0xffffff : 0x000000);
            fill(0, 0, kMarker, kMarker);
            if (flip) {
                // The flip is on the glass once the server has handled it.
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                const auto at = Clock::now();
                {
                    std::lock_guard guard(m_lock);
                    if (m_pending) ++m_missed;
                    m_pending = PendingFlip{white, at};
                }
                nextFlip = at + kFlipEvery + std::chrono::milliseconds(random() % kFlipJitter);
            } else {
                xcb_flush(c);
            }
            next += interval;
            if (next < Clock::now()) next = Clock::now();
            std::this_thread::sleep_until(next);
        }
        xcb_disconnect(c);
    }

    int m_fps;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::optional<PendingFlip> m_pending;
    std::vector<double> m_latencies;
    int m_missed = 0;
};

// --- decoding --------------------------------------------------------------------------------

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = avcodec_alloc_context3(codec);
        // One thread: frame threading would hold pictures back, which is latency the phone's
        // hardware decoder does not have.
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
    bool open() const { return m_open; }

    // Decodes an Annex B access unit; the marker's colour when a picture came out.
    std::optional<Marker> decode(const Bytes& stream) {
        if (stream.empty() || av_new_packet(m_packet, static_cast<int>(stream.size())) < 0) return std::nullopt;
        std::memcpy(m_packet->data, stream.data(), stream.size());
        const int sent = avcodec_send_packet(m_context, m_packet);
        av_packet_unref(m_packet);
        if (sent < 0 || avcodec_receive_frame(m_context, m_frame) != 0) return std::nullopt;
        const int luma = m_frame->data[0][kMarkerProbe * m_frame->linesize[0] + kMarkerProbe];
        if (luma > 180) return Marker::white;
        if (luma < 40) return Marker::black;
        return Marker::none;
    }

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_open = false;
};

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// viewcaster's access-unit payload (parameter sets, then length-prefixed units) as Annex B.
Bytes annexB(const Bytes& payload) {
    static const std::uint8_t kStart[] = {0, 0, 0, 1};
    Bytes stream;
    if (payload.size() < 8) return stream;
    const std::size_t s = bigEndian32(payload.data()), p = bigEndian32(payload.data() + 4);
    if (8 + s + p > payload.size()) return stream;
    const auto append = [&](std::size_t at, std::size_t length) {
        stream.insert(stream.end(), kStart, kStart + 4);
        stream.insert(stream.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + length));
    };
    append(8, s);
    append(8 + s, p);
    for (std::size_t at = 8 + s + p; at + 4 <= payload.size();) {
        const std::size_t length = bigEndian32(payload.data() + at);
        if (at + 4 + length > payload.size()) return {};
        append(at + 4, length);
        at += 4 + length;
    }
    return stream;
}

// --- the two sides ---------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Child spawn(std::vector<std::string> command, const std::string& cpus) {
    if (!cpus.empty()) command.insert(command.begin(), {"/usr/bin/taskset", "-c", cpus});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        // The caller's SIGPIPE, as the runtime starts its children.
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

struct Run {
    std::string side;
    double seconds = 0;        // from the first decoded picture to the end
    std::uint64_t frames = 0;  // decoded pictures
    std::uint64_t units = 0;
    double cpuSeconds = 0;
    std::vector<double> latencies;
    int missed = 0;
    std::optional<std::string> stopped;  // the session ended on its own, with this reason
};

bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct Reader {
    Decoder decoder;
    Painter* painter = nullptr;
    std::atomic<bool> ending{false};
    std::optional<Clock::time_point> first;
    std::uint64_t frames = 0;
    std::uint64_t units = 0;  // access units received, decodable or not
    std::optional<std::string> stopped;

    void picture(const Bytes& annexB) {
        ++units;
        const auto marker = decoder.decode(annexB);
        if (!marker) return;
        const auto now = Clock::now();
        if (!first) first = now;
        ++frames;
        painter->seen(*marker, now);
    }

    // viewcaster's frames: JSON messages and access units.
    void readSession(int fd) {
        std::uint8_t header[5];
        while (readExactly(fd, header, 5)) {
            const std::size_t length = bigEndian32(header);
            if (length == 0) return;
            Bytes payload(length - 1);
            if (!readExactly(fd, payload.data(), payload.size())) return;
            if (header[4] == 1 || header[4] == 2) {
                picture(annexB(payload));
            } else if (header[4] == 0) {
                const std::string message(payload.begin(), payload.end());
                if (message.find("\"stopped\"") != std::string::npos && !ending) {
                    const auto at = message.find("\"reason\":\"");
                    stopped =
                        at == std::string::npos ? "?" : message.substr(at + 10, message.find('"', at + 10) - at - 10);
                }
            }
        }
    }

    // ffmpeg's RTP packets (RFC 6184): single units, aggregates and fragments, rebuilt as an
    // Annex B access unit that is complete at the packet with the marker bit.
    void readRtp(int socket) {
        static const std::uint8_t kStart[] = {0, 0, 0, 1};
        Bytes unit;
        std::vector<std::uint8_t> packet(65536);
        while (!ending || !childGone) {
            pollfd waiter{socket, POLLIN, 0};
            if (::poll(&waiter, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(socket, packet.data(), packet.size(), 0);
            if (n < 12 || (packet[0] >> 6) != 2) continue;
            std::size_t at = 12 + 4 * std::size_t{packet[0] & 0x0fu};
            if (packet[0] & 0x10) {
                if (static_cast<std::size_t>(n) < at + 4) continue;
                at += 4 + 4 * ((std::size_t{packet[at + 2]} << 8) | packet[at + 3]);
            }
            const bool marker = packet[1] & 0x80;
            const std::uint8_t* p = packet.data() + at;
            const std::size_t size = static_cast<std::size_t>(n) > at ? static_cast<std::size_t>(n) - at : 0;
            if (size < 1) continue;
            const int type = p[0] & 0x1f;
            if (type >= 1 && type <= 23) {
                unit.insert(unit.end(), kStart, kStart + 4);
                unit.insert(unit.end(), p, p + size);
            } else if (type == 24) {
                for (std::size_t i = 1; i + 2 <= size;) {
                    const std::size_t length = (std::size_t{p[i]} << 8) | p[i + 1];
                    if (i + 2 + length > size) break;
                    unit.insert(unit.end(), kStart, kStart + 4);
                    unit.insert(unit.end(), p + i + 2, p + i + 2 + length);
                    i += 2 + length;
                }
            } else if (type == 28 && size >= 2) {
                if (p[1] & 0x80) {
                    unit.insert(unit.end(), kStart, kStart + 4);
                    unit.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
                }
                unit.insert(unit.end(), p + 2, p + size);
            }
            if (marker) {
                picture(unit);
                unit.clear();
            }
        }
    }

    std::atomic<bool> childGone{false};
};

// Two UDP sockets on 127.0.0.1, an even port for RTP and the next one for RTCP (drained by
// nobody; ffmpeg only needs it to exist).
struct RtpSockets {
    int rtp = -1;
    int rtcp = -1;
    int port = 0;
    RtpSockets() {
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            const int candidate = 20000 + 2 * static_cast<int>(random() % 20000);
            const int a = bound(candidate), b = a >= 0 ? bound(candidate + 1) : -1;
            if (a >= 0 && b >= 0) {
                rtp = a;
                rtcp = b;
                port = candidate;
            } else {
                if (a >= 0) ::close(a);
                if (b >= 0) ::close(b);
            }
        }
        const int big = 16 << 20;
        if (rtp >= 0) ::setsockopt(rtp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    ~RtpSockets() {
        if (rtp >= 0) ::close(rtp);
        if (rtcp >= 0) ::close(rtcp);
    }
    static int bound(int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

Run runSide(const std::string& side, std::vector<std::string> command, bool session, double seconds, int fps,
            const std::string& cpus) {
    Run run;
    run.side = side;
    Painter painter(fps);
    painter.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RtpSockets sockets;
    if (!session) command.push_back("rtp://127.0.0.1:" + std::to_string(sockets.port));
    Child child = spawn(command, cpus);
    Reader reader;
    reader.painter = &painter;
    std::thread readerThread([&] { session ? reader.readSession(child.out) : reader.readRtp(sockets.rtp); });

    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !reader.stopped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader.ending = true;
    const auto stoppedAt = Clock::now();
    if (session) {
        ::close(child.in);  // the end of input ends the session with its one "stopped"
    } else {
        ::kill(child.pid, SIGINT);
        ::close(child.in);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    reader.childGone = true;
    readerThread.join();
    ::close(child.out);
    painter.stop();

    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.frames = reader.frames;
    run.units = reader.units;
    run.seconds = reader.first ? std::chrono::duration<double>(stoppedAt - *reader.first).count() : 0;
    run.latencies = painter.latencies();
    run.missed = painter.missed();
    run.stopped = reader.stopped;
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: viewcaster_glass_bench VIEWCASTER ROUNDS SECONDS FPS [CPUS]\n");
        return 64;
    }
    const std::string viewcaster = argv[1];
    const int rounds = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int fps = std::atoi(argv[4]);
    const std::string cpus = argc == 6 ? argv[5] : "";
    const char* display = std::getenv("DISPLAY");
    if (rounds < 1 || seconds <= 0 || (fps != 30 && fps != 60) || !display) {
        std::fprintf(stderr, "viewcaster_glass_bench: ROUNDS >= 1, SECONDS > 0, FPS 30 or 60, DISPLAY set\n");
        return 64;
    }
    av_log_set_level(AV_LOG_FATAL);
    if (!Decoder().open()) return 1;

    // The session's rates: 7.2 Mbit/s at 30 fps, 12 at 60; the rate cap is 1.5 times that over
    // one second, and a key frame every half second.
    const long rate = fps == 30 ? 7'200'000 : 12'000'000;
    std::vector<std::string> session{viewcaster};
    if (fps == 30) session.insert(session.end(), {"--quality", "1080", "30"});
    const std::vector<std::string> ffmpeg{
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate",
        std::to_string(fps), "-video_size", "1920x1080", "-draw_mouse", "0", "-i", display, "-c:v", "libx264",
        "-preset", "superfast", "-tune", "zerolatency", "-profile:v", "main", "-b:v", std::to_string(rate), "-maxrate",
        std::to_string(rate * 3 / 2), "-bufsize", std::to_string(rate * 3 / 2), "-g", std::to_string(fps / 2), "-bf",
        "0", "-pix_fmt", "yuv420p",
        // The parameter sets in band before each key frame, as the session sends them.
        "-bsf:v", "dump_extra=freq=keyframe", "-f", "rtp"};

    std::vector<Run> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        for (const bool isSession : {true, false}) {
            Run run = isSession ? runSide("viewcaster", session, true, seconds, fps, cpus)
                                : runSide("ffmpeg", ffmpeg, false, seconds, fps, cpus);
            if (run.stopped) {
                std::printf("round %d %-10s stopped: %s\n", round + 1, run.side.c_str(), run.stopped->c_str());
            } else if (run.frames == 0 || run.seconds <= 0) {
                std::printf("round %d %-10s delivered no pictures\n", round + 1, run.side.c_str());
            } else {
                std::printf(
                    "round %d %-10s fps %6.1f  cpu ms/frame %6.2f  latency median %6.1f ms  p90 %6.1f ms  "
                    "(%zu samples, %d missed; %llu of %llu units decoded)\n",
                    round + 1, run.side.c_str(), static_cast<double>(run.frames) / run.seconds,
                    run.cpuSeconds * 1000 / static_cast<double>(run.frames), median(run.latencies),
                    percentile(run.latencies, 0.9), run.latencies.size(), run.missed,
                    static_cast<unsigned long long>(run.frames), static_cast<unsigned long long>(run.units));
                (isSession ? ours : theirs).push_back(run);
            }
            std::fflush(stdout);
        }
    }
    if (ours.empty() || theirs.empty()) {
        std::printf("no comparison: a side delivered nothing in every round\n");
        return 1;
    }
    const auto summary = [](const std::vector<Run>& runs, double& fpsOut, double& cpuOut,
                            std::vector<double>& latency) {
        std::vector<double> rates, costs;
        for (const auto& run : runs) {
            rates.push_back(static_cast<double>(run.frames) / run.seconds);
            costs.push_back(run.cpuSeconds * 1000 / static_cast<double>(run.frames));
            latency.insert(latency.end(), run.latencies.begin(), run.latencies.end());
        }
        fpsOut = median(rates);
        cpuOut = median(costs);
    };
    double oursFps = 0, oursCpu = 0, theirFps = 0, theirCpu = 0;
    std::vector<double> oursLatency, theirLatency;
    summary(ours, oursFps, oursCpu, oursLatency);
    summary(theirs, theirFps, theirCpu, theirLatency);
    std::printf("\n%d fps%s, medians over rounds     | viewcaster | ffmpeg  | ratio\n", fps,
                cpus.empty() ? "" : (", cpus " + cpus).c_str());
    std::printf("frames per second delivered        | %10.1f | %7.1f | %.2f\n", oursFps, theirFps, oursFps / theirFps);
    std::printf("CPU ms per delivered frame         | %10.2f | %7.2f | %.2f\n", oursCpu, theirCpu, oursCpu / theirCpu);
    std::printf("glass-to-glass median ms           | %10.1f | %7.1f | %.2f\n", median(oursLatency),
                median(theirLatency), median(oursLatency) / median(theirLatency));
    std::printf("glass-to-glass p90 ms              | %10.1f | %7.1f |\n", percentile(oursLatency, 0.9),
                percentile(theirLatency, 0.9));
    return 0;
}
