#include "helpers/viewcaster/DesktopCapture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "helpers/viewcaster/ViewcasterLog.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<DesktopCapture> DesktopCapture::create(const Configuration& configuration, FrameHandler onFrame,
                                                       ErrorHandler onError) {
    if (configuration.width < 2 || configuration.height < 2 || configuration.width % 2 || configuration.height % 2 ||
        configuration.bounds.empty() || configuration.fps <= 0) {
        return nullptr;
    }
    std::unique_ptr<DesktopCapture> capture(new DesktopCapture(configuration, std::move(onFrame), std::move(onError)));
    if (!capture->setUp()) return nullptr;
    return capture;
}

DesktopCapture::DesktopCapture(const Configuration& configuration, FrameHandler onFrame, ErrorHandler onError)
    : m_configuration(configuration), m_onFrame(std::move(onFrame)), m_onError(std::move(onError)) {}

DesktopCapture::~DesktopCapture() {
    stop();
    if (m_wake >= 0) ::close(m_wake);
    if (m_connection) {
        if (m_segment) xcb_shm_detach(m_connection, m_segment);
        if (m_damage) xcb_damage_destroy(m_connection, m_damage);
        xcb_flush(m_connection);
        m_display.reset();
    }
    if (m_shm) ::shmdt(m_shm);
    if (m_shmId >= 0) ::shmctl(m_shmId, IPC_RMID, nullptr);
}

bool DesktopCapture::setUp() {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return false;
    m_display = x11::Connection::open();
    if (!m_display) return false;
    m_connection = m_display->get();
    const xcb_screen_t& screen = m_display->screen();
    if (screen.root_depth != 24 && screen.root_depth != 32) return false;
    m_root = screen.root;
    auto* c = m_connection;

    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const auto* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!shm || !shm->present || !damage || !damage->present || !fixes || !fixes->present) return false;
    m_damageEventBase = damage->first_event;
    m_fixesEventBase = fixes->first_event;
    XcbReply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    XcbReply<xcb_xfixes_query_version_reply_t> fixesVersion(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!damageVersion || !fixesVersion) return false;

    const auto& bounds = m_configuration.bounds;
    m_shmBytes = static_cast<std::size_t>(bounds.width) * static_cast<std::size_t>(bounds.height) * 4;
    m_shmId = ::shmget(IPC_PRIVATE, m_shmBytes, IPC_CREAT | 0600);
    if (m_shmId < 0) return false;
    void* attached = ::shmat(m_shmId, nullptr, 0);
    if (attached == reinterpret_cast<void*>(-1)) return false;
    m_shm = static_cast<std::uint8_t*>(attached);
    m_segment = xcb_generate_id(c);
    if (!xcbRequestSucceeded(c, xcb_shm_attach_checked(c, m_segment, static_cast<std::uint32_t>(m_shmId), 0))) {
        m_segment = 0;
        return false;
    }
    // Both sides are attached: the segment goes away with the last of them.
    ::shmctl(m_shmId, IPC_RMID, nullptr);
    m_shmId = -1;

    m_damage = xcb_generate_id(c);
    if (!xcbRequestSucceeded(c, xcb_damage_create_checked(c, m_damage, m_root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
        m_damage = 0;
        return false;
    }
    if (m_configuration.showsCursor) {
        xcb_xfixes_select_cursor_input(c, m_root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    if (static_cast<int>(bounds.width) != m_configuration.width ||
        static_cast<int>(bounds.height) != m_configuration.height) {
        m_scaled.resize(static_cast<std::size_t>(m_configuration.width) * m_configuration.height * 4);
    }
    xcb_flush(c);
    return true;
}

bool DesktopCapture::tryCapture() {
    if (m_running) return false;
    return grab();
}

void DesktopCapture::start() {
    if (m_running.exchange(true)) return;
    m_thread = std::thread([this] { run(); });
}

void DesktopCapture::stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

void DesktopCapture::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void DesktopCapture::run() {
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / m_configuration.fps));
    // While the screen is still, nothing but the time (and the cursor) is watched for this long.
    constexpr auto kIdleWait = std::chrono::milliseconds(50);
    auto earliest = Clock::now();  // the next picture may be taken from then on
    const int fd = xcb_get_file_descriptor(m_connection);
    while (m_running) {
        drainEvents();
        if (xcb_connection_has_error(m_connection)) break;
        const auto now = Clock::now();
        const bool ready = !m_canTake || m_canTake();
        if (now >= earliest && ready) {
            const bool cursorMoved = m_configuration.showsCursor && updateCursor();
            drainEvents();  // events that came in with the reply
            if (m_damaged || cursorMoved) {
                // Taken the moment the damage is seen (once its burst of drawing is done):
                // waiting for a tick would only add latency.
                if (m_damaged) settle();
                if (!captureFrame()) break;
                earliest = now + interval;
                continue;
            }
        }
        // A change waits for the rate limit or for the encoder (which wakes us); a still screen
        // waits for the next event, and with the cursor drawn in, for the next look at the pointer.
        Clock::duration wait = kIdleWait;
        if (m_damaged && ready) wait = earliest - now;
        else if (!m_damaged && m_configuration.showsCursor) wait = std::max(earliest - now, interval);
        wait = std::clamp<Clock::duration>(wait, Clock::duration::zero(), kIdleWait);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
        pollfd waiters[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        ::ppoll(waiters, 2, &timeout, nullptr);
        if (waiters[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
        }
    }
    if (m_running) m_onError();
}

// A client draws a picture in several requests; the first one's damage arrives while the rest
// are still being drawn. Wait for a short quiet moment, never long.
void DesktopCapture::settle() {
    constexpr auto kQuiet = std::chrono::microseconds(300);
    constexpr auto kLongest = std::chrono::milliseconds(2);
    const int fd = xcb_get_file_descriptor(m_connection);
    const auto until = Clock::now() + kLongest;
    while (Clock::now() < until) {
        const timespec quiet{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count()};
        pollfd waiter{fd, POLLIN, 0};
        if (::ppoll(&waiter, 1, &quiet, nullptr) <= 0) return;
        if (!drainEvents()) return;
    }
}

bool DesktopCapture::drainEvents() {
    bool damage = false;
    while (auto* raw = xcb_poll_for_event(m_connection)) {
        XcbReply<xcb_generic_event_t> event(raw);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == m_damageEventBase + XCB_DAMAGE_NOTIFY) damage = true;
        if (type == m_fixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) m_cursorShapeChanged = true;
    }
    m_damaged = m_damaged || damage;
    return damage;
}

// True when the cursor moved or changed shape since the last picture.
bool DesktopCapture::updateCursor() {
    auto* c = m_connection;
    if (m_cursorShapeChanged) {
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        m_cursorShapeChanged = false;
        if (!image) return false;
        m_cursorX = image->x;
        m_cursorY = image->y;
        m_cursorHotX = image->xhot;
        m_cursorHotY = image->yhot;
        m_cursorWidth = image->width;
        m_cursorHeight = image->height;
        const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        m_cursorPixels.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
        return true;
    }
    XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, m_root), nullptr));
    if (!pointer || (pointer->root_x == m_cursorX && pointer->root_y == m_cursorY)) return false;
    m_cursorX = pointer->root_x;
    m_cursorY = pointer->root_y;
    return true;
}

bool DesktopCapture::grab() {
    auto* c = m_connection;
    const auto& bounds = m_configuration.bounds;
    xcb_generic_error_t* rawError = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, m_root, static_cast<std::int16_t>(bounds.x), static_cast<std::int16_t>(bounds.y),
                          static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
        &rawError));
    XcbReply<xcb_generic_error_t> error(rawError);
    if (error) {
        qCWarning(lcViewcaster) << "screen read refused, X error" << error->error_code;
        return false;
    }
    return image != nullptr;
}

bool DesktopCapture::captureFrame() {
    // Clear the damage before reading, so a change during the read reports itself again.
    xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
    m_damaged = false;
    const auto& bounds = m_configuration.bounds;
    const int width = static_cast<int>(bounds.width), height = static_cast<int>(bounds.height);
    if (!grab()) return false;
    if (m_configuration.showsCursor) drawCursor(m_shm, width, height);

    auto picture = std::make_shared<Nv12Picture>(m_configuration.width, m_configuration.height);
    const std::uint8_t* source = m_shm;
    std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (!m_scaled.empty()) {
        scaleBgrx(m_shm, stride, width, height, m_scaled.data(), m_configuration.width, m_configuration.height);
        source = m_scaled.data();
        stride = static_cast<std::size_t>(m_configuration.width) * 4;
    }
    if (!m_converter.convert(source, stride, m_configuration.width, m_configuration.height, *picture)) return false;
    m_onFrame(std::move(picture));
    return true;
}

void DesktopCapture::drawCursor(std::uint8_t* pixels, int width, int height) const {
    const auto& bounds = m_configuration.bounds;
    const int left = m_cursorX - m_cursorHotX - static_cast<int>(bounds.x);
    const int top = m_cursorY - m_cursorHotY - static_cast<int>(bounds.y);
    if (m_cursorPixels.size() < static_cast<std::size_t>(m_cursorWidth) * m_cursorHeight) return;
    for (int row = 0; row < m_cursorHeight; ++row) {
        const int y = top + row;
        if (y < 0 || y >= height) continue;
        for (int column = 0; column < m_cursorWidth; ++column) {
            const int x = left + column;
            if (x < 0 || x >= width) continue;
            const std::uint32_t argb = m_cursorPixels[static_cast<std::size_t>(row) * m_cursorWidth + column];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
            const std::uint32_t keep = 255 - alpha;
            out[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xff) + out[0] * keep / 255));
            out[1] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 8) & 0xff) + out[1] * keep / 255));
            out[2] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 16) & 0xff) + out[2] * keep / 255));
        }
    }
}

void DesktopCapture::scaleBgrx(const std::uint8_t* source, std::size_t sourceStride, int sourceWidth, int sourceHeight,
                               std::uint8_t* target, int targetWidth, int targetHeight) {
    // 16.16 fixed point, sampling at pixel centres.
    const std::int64_t stepX = (std::int64_t{sourceWidth} << 16) / targetWidth;
    const std::int64_t stepY = (std::int64_t{sourceHeight} << 16) / targetHeight;
    std::vector<int> x0(static_cast<std::size_t>(targetWidth)), fx(static_cast<std::size_t>(targetWidth));
    for (int x = 0; x < targetWidth; ++x) {
        const std::int64_t position = std::max<std::int64_t>(0, x * stepX + stepX / 2 - 32768);
        x0[static_cast<std::size_t>(x)] = std::min(static_cast<int>(position >> 16), sourceWidth - 1);
        fx[static_cast<std::size_t>(x)] = static_cast<int>((position >> 8) & 0xff);
    }
    for (int y = 0; y < targetHeight; ++y) {
        const std::int64_t position = std::max<std::int64_t>(0, y * stepY + stepY / 2 - 32768);
        const int row0 = std::min(static_cast<int>(position >> 16), sourceHeight - 1);
        const int row1 = std::min(row0 + 1, sourceHeight - 1);
        const int fy = static_cast<int>((position >> 8) & 0xff);
        const std::uint8_t* top = source + static_cast<std::size_t>(row0) * sourceStride;
        const std::uint8_t* bottom = source + static_cast<std::size_t>(row1) * sourceStride;
        std::uint8_t* out = target + static_cast<std::size_t>(y) * targetWidth * 4;
        for (int x = 0; x < targetWidth; ++x) {
            const int left = x0[static_cast<std::size_t>(x)];
            const int right = std::min(left + 1, sourceWidth - 1);
            const int wx = fx[static_cast<std::size_t>(x)];
            for (int channel = 0; channel < 4; ++channel) {
                const int a = top[left * 4 + channel], b = top[right * 4 + channel];
                const int cc = bottom[left * 4 + channel], d = bottom[right * 4 + channel];
                const int upper = a * (256 - wx) + b * wx;
                const int lower = cc * (256 - wx) + d * wx;
                out[x * 4 + channel] = static_cast<std::uint8_t>((upper * (256 - fy) + lower * fy + 32768) >> 16);
            }
        }
    }
}

}  // namespace vessik
