#include <QLabel>
#include <QPixmap>
#include <QUuid>

#include <algorithm>
#include <cmath>

#include "common/Encoding.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/ViewcasterText.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXRules.h"
#include "helpers/viewcaster/WindowCapture.h"

namespace vessik {

namespace {

constexpr double kMaxSide = 1280;
constexpr double kMaxScale = 1.5;
constexpr int kMinSide = 2;
constexpr int kJpegQuality = 75;
constexpr std::size_t kMaxJpeg = 786'432;
constexpr int kPreviewPeriodMs = 500;
constexpr std::size_t kShownIdLength = 8;

}  // namespace

std::pair<int, int> WindowAX::frameSize(double width, double height) {
    const double scale = std::min(kMaxSide / std::max(width, height), kMaxScale);
    return {std::max(kMinSide, static_cast<int>(width * scale)), std::max(kMinSide, static_cast<int>(height * scale))};
}

bool WindowAX::identityHolds() const { return identityHolds(m_targets.windows()); }

bool WindowAX::identityHolds(const std::vector<TargetWindow>& windows) const {
    if (!m_running || !m_root) return false;
    windowAX::IdentityFacts facts;
    facts.screenPermission = PrivacyGrants::screenRecording();
    facts.nativeWindowID = m_nativeWindowID;
    facts.mappedNumber = mappedNumber(windows);
    facts.runningPid = m_running->pid;
    facts.runningBundleID = m_running->bundleID;
    std::vector<windowAX::SeenWindow> seen;
    for (const auto& window : windows) {
        if (!m_nativeWindowID || window.id != *m_nativeWindowID) continue;
        seen.push_back({window.id, window.pid, window.applicationID, window.onScreen, window.normalLayer ? 0 : 1});
    }
    return windowAX::sameWindow(facts, seen);
}

std::optional<WindowAX::Frame> WindowAX::captureFrame() {
    // Captures run to their end on the main thread, so one never waits for another.
    m_captureBusy = true;
    m_captureStartedAt = uptime();
    struct Done {
        bool& busy;
        ~Done() { busy = false; }
    } done{m_captureBusy};
    const auto failed = [this](const char* why) -> std::optional<Frame> {
        m_notLive = why;
        return std::nullopt;
    };

    if (!liveWindow() || !m_root || !m_running || !m_nativeWindowID || m_running->bundleID.empty()) return std::nullopt;
    // The window's place and size come from the same reading of the client list as its identity.
    auto clients = m_targets.windows();
    if (!identityHolds(clients)) return failed("the X window no longer fits the shared one");
    if (!liveWindow()) return std::nullopt;
    std::optional<TargetWindow> window;
    for (auto& candidate : clients) {
        if (candidate.id == *m_nativeWindowID) window = std::move(candidate);
    }
    if (!window || !std::isfinite(window->frame.width) || !std::isfinite(window->frame.height) ||
        !(window->frame.width > 0) || !(window->frame.height > 0)) {
        return failed("the X window has no size");
    }
    const auto [width, height] = frameSize(window->frame.width, window->frame.height);
    if (!m_capture) m_capture = std::make_unique<WindowCaptureStream>(m_screens->connection());
    // In place in the capture's memory: read only before the next capture.
    const QImage picture = m_capture->grab(window->id, m_redirected);
    if (picture.isNull()) return failed("the window's contents could not be read");
    if (!liveWindow()) return std::nullopt;
    const QImage scaled = picture.size() == QSize(width, height)
                              ? picture
                              : picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.width() < kMinSide || scaled.height() < kMinSide || scaled.width() > kMaxSide ||
        scaled.height() > kMaxSide) {
        return failed("the window's picture is too small or too large");
    }
    Frame frame;
    frame.jpeg = m_capture->encodeJpeg(scaled, kJpegQuality);
    if (frame.jpeg.empty() || frame.jpeg.size() > kMaxJpeg) return failed("the picture could not be encoded");
    // The panel shows it no larger than its image view.
    frame.image = m_capture->decodeJpeg(frame.jpeg, m_previewImage ? m_previewImage->size() : QSize());
    if (frame.image.isNull()) return failed("the picture could not be decoded");
    if (!liveWindow()) return std::nullopt;
    frame.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    frame.width = scaled.width();
    frame.height = scaled.height();
    frame.nativeID = *m_nativeWindowID;
    return frame;
}

void WindowAX::show(const Frame& frame, bool modelRead) {
    if (!liveWindow() || !m_nativeWindowID || *m_nativeWindowID != frame.nativeID) fail(changedReason());
    if (!m_previewImage || !m_previewLabel) return;
    m_previewImage->setPixmap(
        QPixmap::fromImage(frame.image).scaled(m_previewImage->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_previewShowing = true;
    m_lastPreviewAt = uptime();
    m_previewLabel->setText(QString::fromStdString(
        modelRead ? ViewcasterText::localized("本次模型读取帧 · ") + frame.id.substr(0, kShownIdLength)
                  : ViewcasterText::localized("实时同窗预览 · 模型按需读取")));
    m_panel->update();
}

void WindowAX::pausePreview() {
    ++m_previewGeneration;
    if (!m_previewImage || !m_previewLabel) return;
    m_previewImage->clear();
    m_previewShowing = false;
    m_previewLabel->setText(QString::fromStdString(ViewcasterText::localized("本次操作/读取期间暂停预览")));
    m_panel->update();
}

void WindowAX::startPreview() {
    m_previewTimer.setSingleShot(true);
    m_previewTimer.setInterval(kPreviewPeriodMs);
    QObject::disconnect(&m_previewTimer, nullptr, this, nullptr);
    QObject::connect(&m_previewTimer, &QTimer::timeout, this, [this] { previewPass(); });
    m_previewTimer.start();
}

void WindowAX::previewPass() {
    if (m_stopping) return;
    if (!m_handling && !m_prepared) {
        const auto generation = m_previewGeneration;
        const auto frame = captureFrame();
        if (!frame) fail(changedReason());
        // A command that started meanwhile owns the panel; this frame is older than it.
        if (generation == m_previewGeneration && !m_handling && !m_prepared) show(*frame, false);
    }
    m_previewTimer.start();
}

json::OrderedJson WindowAX::frameObject(const Frame& frame) const {
    json::OrderedJson object;
    object["frameId"] = frame.id;
    object["nativeWindowId"] = frame.nativeID;
    object["width"] = frame.width;
    object["height"] = frame.height;
    object["mimeType"] = "image/jpeg";
    object["imageBase64"] =
        encoding::base64Encode(std::string_view(reinterpret_cast<const char*>(frame.jpeg.data()), frame.jpeg.size()));
    return object;
}

std::optional<json::OrderedJson> WindowAX::bounds(const std::optional<accessibility::Rect>& frame, double originX,
                                                  double originY) const {
    if (!m_nativeWindowID) return std::nullopt;
    std::vector<ScreenRect> matches;
    for (const auto& window : m_targets.windows()) {
        if (window.id == *m_nativeWindowID) matches.push_back(window.frame);
    }
    if (matches.size() != 1 || !(matches[0].width > 0) || !(matches[0].height > 0)) return std::nullopt;
    const ScreenRect& window = matches[0];
    if (!frame || !(frame->width > 0) || !(frame->height > 0)) return std::nullopt;
    const accessibility::Rect placed{frame->x + originX, frame->y + originY, frame->width, frame->height};
    const accessibility::Rect* control = &placed;
    const double left = std::max(window.x, control->x);
    const double top = std::max(window.y, control->y);
    const double right = std::min(window.maxX(), control->x + control->width);
    const double bottom = std::min(window.maxY(), control->y + control->height);
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    const double values[] = {(left - window.x) / window.width, (top - window.y) / window.height,
                             (right - left) / window.width, (bottom - top) / window.height};
    json::OrderedJson list = json::OrderedJson::array();
    for (const double value : values) {
        if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
        list.push_back(value);
    }
    return list;
}

}  // namespace vessik
