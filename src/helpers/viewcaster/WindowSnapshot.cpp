/*
 * Runs one consent-based window picture from start to finish: it lists the windows of one
 * application, asks the local user to pick one, captures it and sends a JSON header followed by
 * the JPEG. The application, the session and the screen recording grant are tested again after
 * each step that takes time, because they may change while the alert is open. The flag `m_ended`
 * is shared by the normal path, the failures and the two forced exits; whoever sets it first is
 * the one that reports the outcome.
 */
#include "helpers/viewcaster/WindowSnapshot.h"

#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/JsonLine.h"
#include "common/StrictJson.h"
#include "common/Unicode.h"
#include "helpers/viewcaster/ConsentAlert.h"
#include "helpers/viewcaster/ConsoleSession.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/ViewcasterText.h"
#include "helpers/viewcaster/WindowCapture.h"

namespace vessik {

namespace {

// These limits are applied when the windows are listed and again to the chosen window after the
// alert.
constexpr double kMinWidth = 80;
constexpr double kMinHeight = 60;
constexpr std::size_t kMaxChoices = 32;
constexpr std::size_t kChoiceTitleLength = 90;
constexpr std::size_t kHeaderTitleLength = 180;
// Serves as the key for the localized text in the alert, but goes into the header as it stands.
constexpr const char* kUntitled = "无标题";
// Lets the window that the alert covered repaint before its contents are read.
constexpr auto kRepaintPause = std::chrono::milliseconds(150);

// A view without a copy: the string has to live until the send is over, which a temporary in the
// same call expression does.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string titleOrUntitled(const std::string& title) { return title.empty() ? std::string(kUntitled) : title; }

}  // namespace

// `m_targets` uses the connection that `m_screens` owns, so `m_screens` must be non-null and stay
// declared before it: it is then built first and destroyed last.
WindowSnapshot::WindowSnapshot(std::unique_ptr<X11Screens> screens, pid_t pid, std::string bundleID,
                               std::int64_t launchMs)
    : m_screens(std::move(screens)),
      m_targets(m_screens->connection(), m_screens->root()),
      m_pid(pid),
      m_bundleID(std::move(bundleID)),
      m_launchMs(launchMs) {}

// Builds its message with JsonLine and logs nothing, unlike fail(), to stay clear of Qt. _exit()
// skips the destructors, which would otherwise use the lost connection.
void WindowSnapshot::endAfterPlatformExit() {
    if (!m_ended.exchange(true)) {
        const std::string message = JsonLine().add("type", "stopped").add("reason", "WINDOW_TARGET_CHANGED").text();
        m_pipe.send(FrameKind::json, bytesOf(message));
    }
    ::_exit(0);
}

void WindowSnapshot::endOnSignal() {
    fail("WINDOW_DECLINED");
    ::_exit(0);
}

// Sends the final "stopped" message unless an outcome was already claimed; the atomic exchange
// lets one caller through. Returns 0 so that capture() can end with `return fail(...)`: a refusal
// is told by the message, not by the exit status.
int WindowSnapshot::fail(const char* reason) {
    if (m_ended.exchange(true)) return 0;
    qCInfo(lcViewcaster) << "snapshot ends:" << reason;
    json::OrderedJson message;
    message["type"] = "stopped";
    message["reason"] = reason;
    m_pipe.send(FrameKind::json, bytesOf(json::dump(message)));
    return 0;
}

// Looks the process up afresh on each call and returns nothing from an earlier one. The launch
// time is compared as well as the identifier, so another process that has taken over the same id
// does not pass.
std::optional<RunningApplication> WindowSnapshot::target() const {
    if (!ConsoleSession::active(m_screens.get())) return std::nullopt;
    auto application = m_targets.application(m_pid);
    if (!application || !application->regular) return std::nullopt;
    if (!launchMatches(*application, m_bundleID, m_launchMs)) return std::nullopt;
    if (!windowTargetAllowed(*application, m_bundleID)) return std::nullopt;
    return application;
}

// Leaves the size out; candidates() and capture() test it themselves.
bool WindowSnapshot::qualifies(const TargetWindow& window) const {
    // Owned by the process, whatever the window's own class or application hint says: a toolkit
    // names a second window of the same application differently (GTK's windows outside its
    // application object carry no application id). target() checks the application's identifier.
    return window.pid == m_pid && window.normalLayer && window.onScreen;
}

// Keeps the order of `windows`. A window of 80 x 60 is kept, one of 79 x 200 is not.
std::vector<TargetWindow> WindowSnapshot::candidates(const std::vector<TargetWindow>& windows) const {
    std::vector<TargetWindow> result;
    for (const auto& window : windows) {
        if (qualifies(window) && window.frame.width >= kMinWidth && window.frame.height >= kMinHeight) {
            result.push_back(window);
        }
    }
    return result;
}

// Index 0 with the title "Notes" gives "1 · Notes". The number is added after the cut, so a long
// title cannot push it out, and windows with equal titles can still be told apart.
std::string WindowSnapshot::choiceLabel(std::size_t index, const std::string& title) {
    const std::string shown = title.empty() ? ViewcasterText::localized(kUntitled) : title;
    return std::to_string(index + 1) + " · " + unicode::firstGraphemes(shown, kChoiceTitleLength);
}

// `width` and `height` are those of the JPEG that follows, not of the window. A JSON error is
// logged and becomes nullopt, so it does not escape into capture().
std::optional<std::string> WindowSnapshot::header(pid_t pid, const std::string& bundleID, std::int64_t launchMs,
                                                  std::uint32_t windowID, const std::string& title, int width,
                                                  int height) {
    json::OrderedJson message;
    message["type"] = "window";
    message["pid"] = pid;
    message["bundleId"] = bundleID;
    message["launchMs"] = launchMs;
    message["windowId"] = windowID;
    // Titles are other programs' bytes: made valid before they are cut.
    message["title"] = unicode::firstGraphemes(unicode::decodeLossy(titleOrUntitled(title)), kHeaderTitleLength);
    message["width"] = width;
    message["height"] = height;
    try {
        return json::dump(message);
    } catch (const json::JsonError& error) {
        qCWarning(lcViewcaster) << "window message not written:" << error.what();
        return std::nullopt;
    }
}

int WindowSnapshot::capture() {
    if (!target()) return fail("WINDOW_TARGET_CHANGED");
    if (!PrivacyGrants::screenRecording()) return fail("DESKTOP_SCREEN_PERMISSION");

    if (m_screens->broken()) return fail("WINDOW_CAPTURE_UNAVAILABLE");
    auto offered = candidates(m_targets.windows());
    const auto application = target();
    if (offered.empty() || !application) return fail("WINDOW_UNAVAILABLE");
    // The list is cut before the redirection and the labels, so that all of them use the same
    // indexes.
    if (offered.size() > kMaxChoices) offered.resize(kMaxChoices);
    // Redirected from now on, so that the picture is the window's own contents wherever the
    // alert or another window covers it; the user's choice gives the application time to paint.
    std::vector<xcb_window_t> redirected;
    for (const auto& window : offered) {
        // A refusal here is not fatal: the window stays on offer, and grab() redirects it for the
        // moment of capture.
        if (WindowCapture::redirect(m_screens->connection(), window.id)) redirected.push_back(window.id);
    }

    ConsentAlert::Content content;
    content.message = ViewcasterText::localized("允许 Dorvo 识别一个窗口？");
    const std::string name = application->localizedName.empty() ? m_bundleID : application->localizedName;
    content.informative = ViewcasterText::localized(
        "选择 " + name +
        " 的窗口。仅发送一张窗口画面给 Dorvo；Dorvo 会将画面交给当前对话模型分析。不会共享整个桌面，也不会开启持续共享。"
        "请避开密码及私人资料。");
    for (std::size_t i = 0; i < offered.size(); ++i) content.choices.push_back(choiceLabel(i, offered[i].title));
    content.buttons = {ViewcasterText::localized("取消"), ViewcasterText::localized("共享此窗口一次")};
    const auto answer = ConsentAlert::run(content);
    // Button 1 is the second one, which shares; every other answer counts as declined. The range
    // test protects the lookup in `offered` below.
    if (answer.button != 1 || answer.choice < 0 || static_cast<std::size_t>(answer.choice) >= offered.size()) {
        return fail("WINDOW_DECLINED");
    }
    // Only the identifier is carried past the alert. Title, size and visibility may have changed
    // in the meantime and are read again.
    const xcb_window_t chosen = offered[static_cast<std::size_t>(answer.choice)].id;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(kRepaintPause);

    if (m_screens->broken()) return fail("WINDOW_CAPTURE_UNAVAILABLE");
    const auto fresh = m_targets.windows();
    if (!target() || !PrivacyGrants::screenRecording()) return fail("WINDOW_TARGET_CHANGED");
    // Points into `fresh`, which has to stay unchanged until the header has been built.
    const TargetWindow* window = nullptr;
    for (const auto& candidate : fresh) {
        if (candidate.id == chosen && qualifies(candidate)) window = &candidate;
    }
    if (!window || window->frame.width < kMinWidth || window->frame.height < kMinHeight) {
        return fail("WINDOW_TARGET_CHANGED");
    }
    if (window->frame.empty()) return fail("WINDOW_UNAVAILABLE");

    // For a 1000 x 700 window this gives 1500 x 1050. The picture is brought to exactly this size
    // below, even if the pixmap differs from the frame, so the header matches the JPEG.
    const auto [width, height] = WindowCapture::scaledSize(window->frame.width, window->frame.height);
    const bool kept = std::find(redirected.begin(), redirected.end(), window->id) != redirected.end();
    const auto picture = WindowCapture::grab(m_screens->connection(), window->id, kept);
    if (!picture) return fail("WINDOW_CAPTURE_UNAVAILABLE");
    // The capture itself takes time; if the application or the grant went away during it, the
    // picture is dropped unsent.
    if (!target() || !PrivacyGrants::screenRecording()) return fail("WINDOW_TARGET_CHANGED");

    const QImage scaled = picture->size() == QSize(width, height)
                              ? *picture
                              : picture->scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto jpeg = WindowCapture::encodeJpeg(scaled);
    // Tested before the header goes out, while a "stopped" message can still be sent in its place.
    if (jpeg.empty() || jpeg.size() > CapturePipe::kMaxPayload) return fail("WINDOW_CAPTURE_UNAVAILABLE");

    // Never a picture without its header.
    const auto message = header(m_pid, m_bundleID, m_launchMs, window->id, window->title, width, height);
    if (!message) return fail("WINDOW_CAPTURE_UNAVAILABLE");
    // Claims the outcome: from here on fail() sends nothing. If another path was first, its
    // message stands and the picture is not sent.
    if (m_ended.exchange(true)) return 0;
    m_pipe.send(FrameKind::json, bytesOf(*message));
    // With the pipe closed after the header there is no reader left for the JPEG.
    if (m_pipe.closed()) return 0;
    m_pipe.send(FrameKind::jpeg, jpeg);
    return 0;
}

}  // namespace vessik
