#include "helpers/viewcaster/Viewcaster.h"

#include <unistd.h>
#include <xcb/randr.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <thread>

#include "common/JsonLine.h"
#include "common/Unicode.h"
#include "helpers/viewcaster/CaptureError.h"
#include "helpers/viewcaster/ConsoleSession.h"
#include "helpers/viewcaster/DesktopCapture.h"
#include "helpers/viewcaster/H264Encoder.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/SharingIndicator.h"
#include "helpers/viewcaster/SyntheticInput.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/VirtualWorkspace.h"
#include "helpers/viewcaster/WorkspaceMonitors.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr int kSafetyIntervalMs = 400;
constexpr int kExitDelayMs = 400;
constexpr int kWorkspaceLookups = 15;
constexpr auto kWorkspaceLookupPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxListedDisplays = 31;
constexpr std::size_t kMaxDisplayName = 60;
constexpr std::size_t kReadChunk = 65536;

// The settings section that governs remote input here: the grant record's input-control entry,
// which plays the part of the accessibility permission.
constexpr const char* kInputPermissionSection = "accessibility";

}  // namespace

Viewcaster::Viewcaster(const StreamCommandLine& commandLine, std::unique_ptr<X11Screens> screens,
                       int terminationSignals)
    : m_pipe(std::make_shared<CapturePipe>()),
      m_quality(commandLine.quality),
      m_requestedDisplay(commandLine.requestedDisplay),
      m_useWorkspace(commandLine.useWorkspace),
      m_requestedControl(commandLine.requestedControl),
      m_configurePermissions(commandLine.configurePermissions),
      m_screens(std::move(screens)),
      m_wantsClientCursor(commandLine.wantsClientCursor),
      m_terminationSignals(terminationSignals) {}

Viewcaster::~Viewcaster() {
    if (m_stream) m_stream->stop();
    // The encoder wakes the capture; nothing of it may run once the capture goes.
    if (m_encoder) {
        m_encoder->stop();
        m_encoder->flush();
    }
    releaseDrag();
    vessik_workspace_release(m_workspace);
    m_workspace = nullptr;
}

void Viewcaster::applicationDidFinishLaunching() {
    // The permission walkthrough never reaches a session (the entry answers it).
    if (m_configurePermissions) return;

    m_inputNotifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_inputNotifier.get(), &QSocketNotifier::activated, [this] { readStandardInput(); });
    if (m_terminationSignals >= 0) {
        m_signalNotifier = std::make_unique<QSocketNotifier>(m_terminationSignals, QSocketNotifier::Read);
        QObject::connect(m_signalNotifier.get(), &QSocketNotifier::activated, [this] { readTerminationSignals(); });
    }

    if (m_screens) {
        m_screens->watchScreenChanges();
        m_xNotifier =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_screens->connection()), QSocketNotifier::Read);
        QObject::connect(m_xNotifier.get(), &QSocketNotifier::activated, [this] { handleXEvents(); });
    }
    QTimer::singleShot(0, [this] { start(); });
}

void Viewcaster::readStandardInput() {
    std::string chunk(kReadChunk, '\0');
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    handleInputChunk(chunk);
}

void Viewcaster::readTerminationSignals() {
    char numbers[16];
    const ssize_t n = ::read(m_terminationSignals, numbers, sizeof numbers);
    if (n <= 0) return;
    qCInfo(lcViewcaster) << "ending on signal" << int(numbers[0]);
    // The caller (or the user's session) asked the sharing to end: the same end as a local stop.
    stop("DESKTOP_STOPPED");
}

bool Viewcaster::hasActiveConsole() const { return ConsoleSession::active(m_screens.get()); }

void Viewcaster::start() {
    if (m_stopping) return;
    if (!PrivacyGrants::screenRecording()) return stop("DESKTOP_SCREEN_PERMISSION");
    if (!hasActiveConsole()) return stop("DESKTOP_MAC_SESSION_UNAVAILABLE");

    // Workspaces of killed streams are neither offered nor kept.
    if (const auto removed = removeStaleWorkspaces(); removed && *removed > 0) {
        qCInfo(lcViewcaster) << "removed" << *removed << "workspace monitors of ended processes";
    }

    if (m_requestedControl && PrivacyGrants::inputControl()) {
        m_synthetic = SyntheticInput::create(m_screens->connection(), m_screens->root());
    }
    m_canTap = m_synthetic != nullptr;

    const std::uint32_t main = m_screens->mainDisplayID();
    std::uint32_t target = m_requestedDisplay.value_or(main);

    if (m_useWorkspace) {
        std::uint32_t created = target;
        m_workspace =
            vessik_workspace_create(m_quality.height > 1080 ? 1 : 0, &created, std::max<double>(m_quality.fps, 60));
        if (!m_workspace || created == main || m_screens->mainDisplayID() != main) {
            qCWarning(lcViewcaster) << "workspace not created" << (m_workspace != nullptr);
            return stop("DESKTOP_WORKSPACE_UNAVAILABLE");
        }
        target = created;
    }

    try {
        startCapture(target);
    } catch (const CaptureError& error) {
        qCWarning(lcViewcaster) << "capture not started:" << error.what();
        if (error.kind() == CaptureError::Kind::noDisplay) {
            return stop(m_useWorkspace ? "DESKTOP_WORKSPACE_UNAVAILABLE" : "DESKTOP_DISPLAY_UNAVAILABLE");
        }
        return stop("VIEWCASTER_UNAVAILABLE");
    }
    if (m_stopping) return;

    m_screenLayout = screenLayout();
    QRect mainDisplay;
    if (const auto primary = m_screens->monitor(m_screens->mainDisplayID())) {
        const auto& b = primary->bounds;
        mainDisplay = QRect(int(b.x), int(b.y), int(b.width), int(b.height));
    }
    m_sharingItem = std::make_unique<SharingIndicator>([this] { stopFromHost(); }, mainDisplay);
    // The window system's objects now exist; an exit it forces must reach us before their
    // static parts are torn down (exit handlers run newest first).
    if (m_onPlatformExit) std::atexit(m_onPlatformExit);
    m_safetyTimer = std::make_unique<QTimer>();
    QObject::connect(m_safetyTimer.get(), &QTimer::timeout, [this] { safetyWatch(); });
    m_safetyTimer->start(kSafetyIntervalMs);

    json::OrderedJson ready;
    ready["type"] = "ready";
    ready["width"] = m_pictureWidth;
    ready["height"] = m_pictureHeight;
    ready["fps"] = m_streamFps;
    ready["clientCursor"] = m_clientCursor;
    ready["canTap"] = m_canTap;
    ready["inputPermissionSection"] = kInputPermissionSection;
    ready["displayId"] = target;
    ready["displays"] = availableDisplays(target);
    ready["workspace16x9"] = m_useWorkspace;
    send(ready);

    // Capture begins only now, so video frames always follow "ready".
    m_encoder->enable();
    m_stream->start();
}

void Viewcaster::startCapture(std::uint32_t target) {
    // The display: a freshly created workspace may take a moment to appear.
    std::optional<ScreenMonitor> display;
    for (int attempts = 0;;) {
        if (m_stopping || !hasActiveConsole()) throw CaptureError(CaptureError::Kind::noDisplay);
        display = m_screens->monitor(target);
        if (display || !m_useWorkspace || ++attempts >= kWorkspaceLookups) break;
        std::this_thread::sleep_for(kWorkspaceLookupPause);
    }
    if (!display) throw CaptureError(CaptureError::Kind::noDisplay);

    m_displayID = display->id;
    m_bounds = display->bounds;
    if (!hasActiveConsole() || m_bounds.empty()) throw CaptureError(CaptureError::Kind::noDisplay);
    // Only what lies inside the framebuffer can be read; a monitor reaching past it is no
    // shareable display.
    const ScreenRect framebuffer = m_screens->framebuffer();
    if (m_bounds.minX() < framebuffer.minX() || m_bounds.minY() < framebuffer.minY() ||
        m_bounds.maxX() > framebuffer.maxX() || m_bounds.maxY() > framebuffer.maxY()) {
        throw CaptureError(CaptureError::Kind::noDisplay);
    }

    int width = 0, height = 0;
    if (m_useWorkspace) {
        const double scale = m_quality.height > 1080 ? 2 : 1;
        if (m_bounds.width != 1920 * scale || m_bounds.height != 1080 * scale ||
            m_bounds.width < double(m_quality.width) || m_bounds.height < double(m_quality.height)) {
            throw CaptureError(CaptureError::Kind::noDisplay);
        }
        width = static_cast<int>(m_quality.width);
        height = static_cast<int>(m_quality.height);
    } else {
        const double native = 1.0;  // X11 has one pixel per point
        const double fit =
            std::min(double(m_quality.width) / m_bounds.width, double(m_quality.height) / m_bounds.height);
        const double scale = std::min(native, fit);
        width = std::max(2, static_cast<int>(std::floor(scale * m_bounds.width)) / 2 * 2);
        height = std::max(2, static_cast<int>(std::floor(scale * m_bounds.height)) / 2 * 2);
    }

    const CaptureQuality limited = m_quality.limited(m_screens->refreshRate(*display));
    m_clientCursor = m_wantsClientCursor && m_canTap;
    m_pictureWidth = width;
    m_pictureHeight = height;
    m_streamFps = limited.fps;

    m_encoder = std::make_unique<H264Encoder>(width, height, limited, m_pipe);
    DesktopCapture::Configuration configuration;
    configuration.bounds = m_bounds;
    configuration.width = width;
    configuration.height = height;
    configuration.fps = limited.fps;
    configuration.showsCursor = !m_clientCursor;
    H264Encoder* encoder = m_encoder.get();
    m_stream = DesktopCapture::create(
        configuration,
        [encoder](Nv12PictureRef picture) { encoder->stream(std::move(picture), H264Encoder::FrameStatus::complete); },
        [this] {
            if (m_platformGone) return;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [this] { stop("VIEWCASTER_CHANGED"); }, Qt::QueuedConnection);
        });
    if (!m_stream) throw CaptureError(CaptureError::Kind::captureStart);
    // A picture is taken only when none waits for the encoder.
    DesktopCapture* stream = m_stream.get();
    m_stream->setReadiness([encoder] { return encoder->readyForPicture(); });
    m_encoder->setReadyHandler([stream] { stream->wake(); });
    // The capture starts before "ready": a stream that cannot deliver a picture is never announced.
    if (!m_stream->tryCapture()) throw CaptureError(CaptureError::Kind::captureStart);
}

void Viewcaster::send(const json::OrderedJson& message) {
    std::string text;
    try {
        text = json::dump(message);
    } catch (const json::JsonError& error) {
        qCWarning(lcViewcaster) << "message not sent, JSON writer failed:" << error.what();
        return;
    }
    m_pipe->send(FrameKind::json, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

json::OrderedJson Viewcaster::availableDisplays(std::uint32_t including) const {
    json::OrderedJson list = json::OrderedJson::array();
    if (!m_screens) return list;
    const std::uint32_t main = m_screens->mainDisplayID();
    const auto monitors = m_screens->monitors();
    std::vector<const ScreenMonitor*> kept;
    for (const auto& monitor : monitors) {
        // The workspace of a killed stream shows nothing and will be removed.
        if (workspaceOwner(monitor.name) == WorkspaceOwner::gone) continue;
        // A monitor with the very bounds of one before it shows the same picture: a mirror.
        const bool mirror = std::any_of(kept.begin(), kept.end(),
                                        [&](const ScreenMonitor* other) { return other->bounds == monitor.bounds; });
        if (!mirror && !monitor.bounds.empty()) kept.push_back(&monitor);
    }
    bool listed = false;
    for (std::size_t i = 0; i < kept.size() && i < kMaxListedDisplays; ++i) {
        json::OrderedJson entry;
        entry["id"] = kept[i]->id;
        // Clients know the workspace by its display name, not by what it is called inside RandR.
        const bool workspace = workspaceOwner(kept[i]->name) != WorkspaceOwner::notWorkspace;
        entry["name"] =
            workspace ? std::string(kWorkspaceDisplayName) : unicode::firstGraphemes(kept[i]->name, kMaxDisplayName);
        entry["primary"] = kept[i]->id == main;
        list.push_back(entry);
        listed = listed || kept[i]->id == including;
    }
    if (!listed) {
        json::OrderedJson entry;
        entry["id"] = including;
        entry["name"] = "显示器";
        entry["primary"] = including == main;
        list.push_back(entry);
    }
    return list;
}

bool Viewcaster::displayUsable() const {
    if (!m_displayID || !m_screens) return false;
    const auto display = m_screens->monitor(*m_displayID);
    return display && display->bounds == m_bounds && hasActiveConsole();
}

std::string Viewcaster::screenLayout() const {
    std::string layout;
    if (!m_screens) return layout;
    for (const auto& monitor : m_screens->monitors()) {
        layout += std::to_string(monitor.id) + ' ' + monitor.name + ' ' + (monitor.primary ? '*' : '-') + ' ' +
                  std::to_string(monitor.bounds.x) + ',' + std::to_string(monitor.bounds.y) + ' ' +
                  std::to_string(monitor.bounds.width) + 'x' + std::to_string(monitor.bounds.height) + ';';
    }
    return layout;
}

void Viewcaster::handleXEvents() {
    if (!m_screens) return;
    bool screensChanged = false;
    while (auto* raw = xcb_poll_for_event(m_screens->connection())) {
        XcbReply<xcb_generic_event_t> event(raw);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == m_screens->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
            type == m_screens->randrEventBase() + XCB_RANDR_NOTIFY) {
            screensChanged = true;
        }
    }
    if (m_screens->broken()) {
        if (m_xNotifier) m_xNotifier->setEnabled(false);
        qCWarning(lcViewcaster) << "connection to the X server lost";
        return stop("VIEWCASTER_CHANGED");
    }
    if (screensChanged) checkDisplay();
}

void Viewcaster::checkDisplay() {
    if (!m_displayID || m_stopping) return;
    if (!displayUsable()) return stop("VIEWCASTER_CHANGED");
    m_screenLayout = screenLayout();
    json::OrderedJson message;
    message["type"] = "displays";
    message["displays"] = availableDisplays(*m_displayID);
    send(message);
}

void Viewcaster::safetyWatch() {
    if (m_stopping) return;
    handleXEvents();
    if (m_stopping) return;
    if (!displayUsable() || !PrivacyGrants::screenRecording()) return stop("VIEWCASTER_CHANGED");
    // Monitors set by clients (RandR 1.5) change without a screen-change event.
    if (screenLayout() != m_screenLayout) checkDisplay();
    if (m_stopping) return;
    if (!m_requestedControl) return;
    const bool permitted = PrivacyGrants::inputControl();
    if (permitted == m_canTap) return;
    if (permitted && !m_synthetic) {
        m_synthetic = SyntheticInput::create(m_screens->connection(), m_screens->root());
        if (!m_synthetic) return;
    }
    if (!permitted) releaseDrag();
    m_canTap = permitted;
    json::OrderedJson message;
    message["type"] = "inputPermission";
    message["canTap"] = m_canTap;
    send(message);
}

void Viewcaster::releaseDrag() {
    if (!m_dragPoint) return;
    if (m_synthetic) {
        m_synthetic->movePointer(static_cast<int>(std::floor(m_dragPoint->x)),
                                 static_cast<int>(std::floor(m_dragPoint->y)));
        m_synthetic->button(1, false);
        m_synthetic->sync();
    }
    m_dragPoint.reset();
}

void Viewcaster::stop(const std::string& reason) {
    if (m_stopping) return;
    m_stopping = true;
    releaseDrag();
    m_canTap = false;
    if (m_safetyTimer) m_safetyTimer->stop();
    m_sharingItem.reset();
    if (m_encoder) {
        m_encoder->stop();
        // Nothing the encoder still holds may reach the reader after "stopped".
        m_encoder->flush();
    }
    if (m_inputNotifier) m_inputNotifier->setEnabled(false);

    json::OrderedJson message;
    message["type"] = "stopped";
    message["reason"] = reason;
    send(message);

    QTimer::singleShot(kExitDelayMs, [this] { exitNow(); });
    QTimer::singleShot(0, [this] {
        if (m_stream) m_stream->stop();
        QCoreApplication::quit();
    });
}

void Viewcaster::applicationWillTerminate() {
    releaseDrag();
    m_sharingItem.reset();
    m_synthetic.reset();
    vessik_workspace_release(m_workspace);
    m_workspace = nullptr;
    if (m_screens) xcb_flush(m_screens->connection());
}

void Viewcaster::endAfterPlatformExit() {
    // Called from exit() or Xlib's error path: Qt may be half torn down, so nothing of it is
    // touched here; the capture thread simply ends with the process.
    m_platformGone = true;
    if (!m_stopping) {
        m_stopping = true;
        releaseDrag();
        if (m_encoder) {
            m_encoder->stop();
            m_encoder->flush();
        }
        const std::string message = JsonLine().add("type", "stopped").add("reason", "VIEWCASTER_CHANGED").text();
        m_pipe->send(FrameKind::json, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    }
    m_synthetic.reset();
    vessik_workspace_release(m_workspace);
    m_workspace = nullptr;
    ::_exit(0);
}

void Viewcaster::exitNow() {
    applicationWillTerminate();
    ::_exit(0);
}

}  // namespace vessik
