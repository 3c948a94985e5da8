// Benchmark driver for the desktop stream's per-frame work.
//   viewcaster_bench animate SECONDS FPS   draws changing content on the root window
//   viewcaster_bench stream SECONDS FPS    captures the root window through shared memory,
//                                          converts it to NV12 and encodes it, paced at FPS
// The stream mode prints one line of key=value figures.
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/viewcaster/CaptureQuality.h"
#include "helpers/viewcaster/H264Encoder.h"
#include "helpers/viewcaster/Nv12Converter.h"
#include "helpers/viewcaster/X264CompressionSession.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Display {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    Display() {
        int number = 0;
        connection = xcb_connect(nullptr, &number);
        if (xcb_connection_has_error(connection)) {
            std::fprintf(stderr, "viewcaster_bench: no X display\n");
            std::exit(1);
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < number; ++i) xcb_screen_next(&it);
        screen = it.data;
    }
    ~Display() { xcb_disconnect(connection); }
};

// Moving coloured boxes over a band of noise that changes every frame: something between a
// scrolling page and a video.
int animate(double seconds, int fps) {
    Display display;
    xcb_connection_t* c = display.connection;
    const xcb_window_t root = display.screen->root;
    const int width = display.screen->width_in_pixels, height = display.screen->height_in_pixels;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);
    std::mt19937 random(1);
    constexpr int kNoise = 256;
    std::vector<std::uint8_t> noise(kNoise * kNoise * 4);
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    auto next = Clock::now();
    const auto end = next + std::chrono::duration<double>(seconds);
    for (int frame = 0; Clock::now() < end; ++frame) {
        std::uint32_t background = 0x203040;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &background);
        xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(c, root, gc, 1, &whole);
        for (int box = 0; box < 12; ++box) {
            const std::uint32_t colour = 0x101010u * static_cast<std::uint32_t>(box + 1) ^ 0xC03070u;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const int x = (box * 157 + frame * (4 + box)) % (width - 200);
            const int y = (box * 89 + frame * (2 + box % 3)) % (height - 150);
            xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 200, 150};
            xcb_poly_fill_rectangle(c, root, gc, 1, &r);
        }
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        for (int tile = 0; tile < 3; ++tile) {
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, kNoise, kNoise,
                          static_cast<std::int16_t>(100 + tile * 600 + (frame * 3) % 200),
                          static_cast<std::int16_t>(height - 400), 0, display.screen->root_depth,
                          static_cast<std::uint32_t>(noise.size()), noise.data());
        }
        xcb_flush(c);
        next += interval;
        std::this_thread::sleep_until(next);
    }
    return 0;
}

// Counts whole frames that the encoder writes through its pipe.
class FrameCounter {
public:
    explicit FrameCounter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~FrameCounter() { m_thread.join(); }
    bool waitFor(std::uint64_t frames, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_frames >= frames; });
    }
    std::uint64_t frames() {
        std::lock_guard guard(m_mutex);
        return m_frames;
    }
    std::uint64_t bytes() {
        std::lock_guard guard(m_mutex);
        return m_bytes;
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t pending = 0;  // bytes left of the current frame
        std::uint8_t header[4];
        int headerFill = 0;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            for (ssize_t i = 0; i < n;) {
                if (pending == 0) {
                    header[headerFill++] = buffer[static_cast<std::size_t>(i++)];
                    if (headerFill == 4) {
                        pending = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                                  (std::uint64_t{header[2]} << 8) | header[3];
                        headerFill = 0;
                    }
                    continue;
                }
                const auto take = std::min<std::uint64_t>(pending, static_cast<std::uint64_t>(n - i));
                pending -= take;
                i += static_cast<ssize_t>(take);
                std::lock_guard guard(m_mutex);
                m_bytes += take;
                if (pending == 0) {
                    ++m_frames;
                    m_changed.notify_all();
                }
            }
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_frames = 0;
    std::uint64_t m_bytes = 0;
    std::thread m_thread;
};

int stream(double seconds, int fps) {
    Display display;
    xcb_connection_t* c = display.connection;
    const int width = display.screen->width_in_pixels & ~1, height = display.screen->height_in_pixels & ~1;
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    auto* pixels = static_cast<std::uint8_t*>(::shmat(shmid, nullptr, 0));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach(c, segment, static_cast<std::uint32_t>(shmid), 0);
    // A round trip, so the server has attached the segment before it is marked for removal.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ::shmctl(shmid, IPC_RMID, nullptr);

    int ends[2];
    if (::pipe(ends) != 0) return 1;
    auto counter = std::make_unique<FrameCounter>(ends[0]);
    auto pipe = std::make_shared<vessik::CapturePipe>(ends[1]);
    const auto quality = *vessik::CaptureQuality::create(1080, fps);
    vessik::Nv12Converter converter;
    double captureMs = 0, convertMs = 0, encodeMs = 0, worstMs = 0;
    std::uint64_t frames = 0, stalls = 0;
    double cpuStart = 0;
    Clock::time_point wallStart;
    {
        vessik::H264Encoder encoder(width, height, quality, pipe);
        encoder.enable();
        const auto interval = std::chrono::duration<double>(1.0 / fps);
        cpuStart = cpuSeconds();
        wallStart = Clock::now();
        auto next = wallStart;
        const auto end = wallStart + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            const auto frameStart = Clock::now();
            auto* reply = xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, display.screen->root, 0, 0, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                nullptr);
            if (!reply) return 1;
            std::free(reply);
            const double captured = millisecondsSince(frameStart);

            const auto convertStart = Clock::now();
            auto picture = std::make_shared<vessik::Nv12Picture>(width, height);
            converter.convert(pixels, static_cast<std::size_t>(width) * 4, width, height, *picture);
            const double converted = millisecondsSince(convertStart);

            const auto encodeStart = Clock::now();
            encoder.stream(std::move(picture), vessik::H264Encoder::FrameStatus::complete);
            if (!counter->waitFor(frames + 1, std::chrono::seconds(2))) ++stalls;
            const double encoded = millisecondsSince(encodeStart);
            frames = counter->frames();

            captureMs += captured;
            convertMs += converted;
            encodeMs += encoded;
            worstMs = std::max(worstMs, millisecondsSince(frameStart));
            next += std::chrono::duration_cast<Clock::duration>(interval);
            if (next < Clock::now()) next = Clock::now();  // late: no catching up with a burst
            std::this_thread::sleep_until(next);
        }
        encoder.stop();
        encoder.flush();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuStart;
    ::close(ends[1]);
    pipe.reset();
    const auto bytes = counter->bytes();
    counter.reset();
    ::close(ends[0]);
    xcb_shm_detach(c, segment);
    ::shmdt(pixels);

    const double n = frames ? static_cast<double>(frames) : 1;
    std::printf(
        "frames=%llu seconds=%.2f fps=%.2f capture_ms=%.2f convert_ms=%.2f encode_ms=%.2f "
        "total_ms=%.2f worst_ms=%.2f cpu_ms_per_frame=%.2f kbit_per_s=%.0f stalls=%llu preset=%s\n",
        static_cast<unsigned long long>(frames), wall, static_cast<double>(frames) / wall, captureMs / n, convertMs / n,
        encodeMs / n, (captureMs + convertMs + encodeMs) / n, worstMs, cpu * 1000 / n,
        static_cast<double>(bytes) * 8 / 1000 / wall, static_cast<unsigned long long>(stalls),
        vessik::X264CompressionSession::kPreset);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: viewcaster_bench animate|stream SECONDS FPS\n");
        return 64;
    }
    const std::string mode = argv[1];
    const double seconds = std::atof(argv[2]);
    const int fps = std::atoi(argv[3]);
    if (seconds <= 0 || (fps != 30 && fps != 60)) {
        std::fprintf(stderr, "viewcaster_bench: SECONDS > 0, FPS 30 or 60\n");
        return 64;
    }
    if (mode == "animate") return animate(seconds, fps);
    if (mode == "stream") return stream(seconds, fps);
    std::fprintf(stderr, "viewcaster_bench: unknown mode %s\n", mode.c_str());
    return 64;
}
