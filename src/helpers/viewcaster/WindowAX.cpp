#include "helpers/viewcaster/WindowAX.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QPalette>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QUuid>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "helpers/viewcaster/ConsentAlert.h"
#include "helpers/viewcaster/ConsoleSession.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/WindowCapture.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/ViewcasterText.h"
#include "helpers/viewcaster/WindowAXInput.h"
#include "helpers/viewcaster/WindowAXRules.h"
#include "platform/x11/AtomCache.h"
#include "platform/x11/Property.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr double kShareSeconds = 120;
constexpr int kWatchdogMs = 250;
constexpr std::size_t kMaxApplications = 64;
constexpr std::size_t kMaxWindows = 64;
constexpr std::size_t kChoiceItemLength = 120;
constexpr std::size_t kLongTextLength = 512;
constexpr std::size_t kPreviewTitleLength = 90;
constexpr double kLongestCapture = 5;
constexpr double kOldestPreview = 1.5;
constexpr auto kFirstPaint = std::chrono::milliseconds(200);
// The most a client's own border around its window (both sides together) may take.
constexpr double kMaxClientBorder = 64;
// How long the shared window and its X window may disagree after they last fitted or the X
// window last changed.
constexpr double kSettleSeconds = 2;
// How long the application may leave the liveness reads unanswered since it last answered them:
// longer than a read's time-out, since a toolkit on a loaded desktop can be busy for more than
// one (GTK 4 redrawing after a resize), yet short enough that a hung application still ends the
// session within a few seconds.
constexpr double kSilenceSeconds = 3;
// How long a session start waits for an application that shows a window to report it.
constexpr double kWindowListingSeconds = 3.0;

std::string newReference() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

std::string text(const std::string& source) { return ViewcasterText::localized(source); }

// Asks the window manager for a title and border, and for moving as the only action: no close
// box, no minimising. Qt leaves the actions to the window manager when the window has no close
// button, and openbox then offers closing all the same. Set before the window is mapped.
void allowMovingOnly(xcb_connection_t* connection, xcb_window_t window) {
    constexpr std::uint32_t kFunctions = 1, kDecorations = 2, kMove = 4, kBorder = 2, kTitle = 8;
    const xcb_atom_t hints = x11::AtomCache(connection).intern("_MOTIF_WM_HINTS");
    if (hints == XCB_NONE) return;
    const std::uint32_t value[5] = {kFunctions | kDecorations, kMove, kBorder | kTitle, 0, 0};
    x11::replaceWords(connection, window, hints, hints, value);
    // A round trip: the property is in place before Qt's own connection maps the window.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

WindowAX::WindowAX(Request request, std::unique_ptr<X11Screens> screens)
    : m_request(std::move(request)),
      m_screens(std::move(screens)),
      m_targets(m_screens->connection(), m_screens->root()),
      m_windowRef(newReference()),
      m_closeFilter(*this) {}

WindowAX::~WindowAX() = default;

double WindowAX::uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WindowAX::applicationDidFinishLaunching() {
    // The reader owns nothing of the session: it hands each decoded line to the main thread.
    std::thread([this] {
        WindowAXInput input;
        char buffer[WindowAXInput::kReadSize];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            auto result = input.feed(std::span<const char>(buffer, static_cast<std::size_t>(n)));
            for (auto& object : result.commands) {
                QMetaObject::invokeMethod(
                    this, [this, object = std::move(object)] { command(object); }, Qt::QueuedConnection);
            }
            if (result.end) ::_exit(0);
        }
    }).detach();
    QMetaObject::invokeMethod(this, [this] { select(); }, Qt::QueuedConnection);
}

void WindowAX::send(const json::OrderedJson& message) {
    const std::string bytes = json::dump(message);
    m_pipe.send(FrameKind::json, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void WindowAX::fail(const char* reason) {
    if (m_stopping) ::_exit(0);
    m_stopping = true;
    // Why the window no longer counted as shared, when that ended it: for whoever reads the log.
    if (m_notLive) {
        qCInfo(lcViewcaster) << "window accessibility sharing ends:" << reason << "-" << m_notLive;
    } else {
        qCInfo(lcViewcaster) << "window accessibility sharing ends:" << reason;
    }
    m_seen.clear();
    m_prepared.reset();
    m_timer.stop();
    if (m_panel) m_panel->hide();
    json::OrderedJson message;
    message["type"] = "stopped";
    message["reason"] = reason;
    send(message);
    ::_exit(0);
}

void WindowAX::endAfterPlatformExit() {
    if (!m_stopping) {
        m_stopping = true;
        json::OrderedJson message;
        message["type"] = "stopped";
        message["reason"] = "WINDOW_AX_TARGET_CHANGED";
        send(message);
    }
    ::_exit(0);
}

bool WindowAX::trusted() const {
    // The accessibility grant is the user's record of input control; the bus must answer too.
    return PrivacyGrants::inputControl() && accessibility::reachable();
}

bool WindowAX::liveApp() const { return m_running && liveApp(m_targets.windows()); }

bool WindowAX::liveApp(const std::vector<TargetWindow>& windows) const {
    if (!m_running) return false;
    const bool consoleAndTrust = ConsoleSession::active(m_screens.get()) && trusted();
    return windowAXLiveApp(*m_running, m_targets.application(m_running->pid, windows), consoleAndTrust);
}

bool WindowAX::showsWindow(pid_t pid) const {
    const auto clients = m_targets.windows();
    return std::any_of(clients.begin(), clients.end(), [pid](const TargetWindow& window) {
        return window.pid == pid && window.onScreen && window.normalLayer;
    });
}

const char* WindowAX::changedReason() const {
    return m_request.preview && !PrivacyGrants::screenRecording() ? "WINDOW_AX_SCREEN_PERMISSION"
                                                                  : "WINDOW_AX_TARGET_CHANGED";
}

bool WindowAX::liveWindow() const {
    if (m_stopping) return false;
    m_notLive = nullptr;
    const auto notLive = [this](const char* why) {
        m_notLive = why;
        return false;
    };
    if (!(uptime() < m_expires)) return notLive("the session's time is up");
    if (!m_running || !m_root) return notLive("no window is shared");
    // Read once: this runs four times a second for the whole session.
    const auto clients = m_targets.windows();
    if (!liveApp(clients)) return notLive("the application is gone or no longer allowed");
    if (m_request.preview && !identityHolds(clients)) return notLive("the X window no longer fits the shared one");
    // A toolkit busy with a resize may let a read run into its time-out: no answer is not another
    // window, for a moment, and while the X window has just changed for as long as a mismatch
    // may last; a hung application still ends the session soon.
    // Measured once the read has failed: a silence is as long as the wait for the answer too.
    const auto answeredLately = [this, &notLive](const char* why) {
        const double now = uptime();
        return now - m_mapping.answeredAt < kSilenceSeconds || now - m_mapping.changedAt < kSettleSeconds ||
               notLive(why);
    };
    const auto windows = m_application.children("AXWindows", kMaxWindows);
    if (windows.elements.empty()) return answeredLately("the application left its window list unanswered");
    if (windows.truncated) return notLive("the application lists too many windows");
    if (std::find(windows.elements.begin(), windows.elements.end(), m_root) == windows.elements.end()) {
        return notLive("the window is no longer among the application's windows");
    }
    const auto role = m_root.string("AXRole");
    const auto subrole = m_root.string("AXSubrole");
    if (!role || !subrole) return answeredLately("the application left the window's role unanswered");
    if (*role != "AXWindow" || *subrole != "AXStandardWindow") return notLive("the window is no longer a standard one");
    if (minimized(m_root, m_running->pid, clients)) return notLive("the window is minimised");
    m_mapping.answeredAt = uptime();
    return true;
}

std::optional<TargetWindow> WindowAX::nativeWindow(const accessibility::Element& window, pid_t pid) const {
    return nativeWindow(window, pid, m_targets.windows());
}

std::optional<TargetWindow> WindowAX::nativeWindow(const accessibility::Element& window, pid_t pid,
                                                   const std::vector<TargetWindow>& windows) const {
    auto match = nativeMatch(window, pid, windows);
    if (!match) return std::nullopt;
    return std::move(match->window);
}

WindowAX::WindowLook WindowAX::lookOf(const accessibility::Element& window) {
    WindowLook look;
    look.frame = window.frame();
    look.relative = window.relativeFrames();
    if (look.relative) look.name = window.string("AXTitle").value_or("");
    return look;
}

std::optional<WindowAX::NativeMatch> WindowAX::fit(const WindowLook& look, const TargetWindow& candidate) {
    if (!look.frame) return std::nullopt;
    const auto& frame = look.frame;
    NativeMatch match{candidate, 0, 0};
    if (look.relative) {
        // GTK 4 gives the window's size without the border it draws around itself (the same on
        // every side) and no place; the title tells its windows apart.
        if (!look.name.empty() && candidate.title != look.name) return std::nullopt;
        const double border = candidate.content.width - frame->width;
        if (border != candidate.content.height - frame->height || border < 0 || border > kMaxClientBorder) {
            return std::nullopt;
        }
        match.originX = candidate.content.x + border / 2 - frame->x;
        match.originY = candidate.content.y + border / 2 - frame->y;
        return match;
    }
    // Toolkits report either the client area (Qt) or the window with the window manager's frame
    // around it (GTK 3).
    const auto fits = [&frame](const ScreenRect& place) {
        return place.x == frame->x && place.y == frame->y && place.width == frame->width &&
               place.height == frame->height;
    };
    if (!fits(candidate.frame) && !fits(candidate.decorated)) return std::nullopt;
    return match;
}

std::optional<WindowAX::NativeMatch> WindowAX::nativeMatch(const accessibility::Element& window, pid_t pid,
                                                           const std::vector<TargetWindow>& windows) const {
    const WindowLook look = lookOf(window);
    const bool pinned = m_nativeWindowID && m_root && window == m_root;
    std::optional<NativeMatch> found;
    for (const auto& candidate : windows) {
        if (candidate.pid != pid || (pinned && candidate.id != *m_nativeWindowID)) continue;
        auto match = fit(look, candidate);
        if (!match) continue;
        if (found) return std::nullopt;
        found = std::move(match);
    }
    return found;
}

std::vector<std::optional<TargetWindow>> WindowAX::nativeWindows(const std::vector<accessibility::Element>& windows,
                                                                 pid_t pid,
                                                                 const std::vector<TargetWindow>& clients) const {
    std::vector<std::vector<std::size_t>> candidates(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WindowLook look = lookOf(windows[i]);
        for (std::size_t j = 0; j < clients.size(); ++j) {
            if (clients[j].pid == pid && fit(look, clients[j])) candidates[i].push_back(j);
        }
    }
    std::vector<std::optional<TargetWindow>> result(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (candidates[i].size() == 1) result[i] = clients[candidates[i].front()];
    }
    // A group: as many windows as X windows, each fitting all of them.
    std::vector<bool> grouped(windows.size(), false);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (grouped[i] || candidates[i].size() < 2) continue;
        std::vector<std::size_t> group;
        for (std::size_t k = i; k < windows.size(); ++k) {
            if (candidates[k] != candidates[i]) continue;
            group.push_back(k);
            grouped[k] = true;
        }
        if (group.size() != candidates[i].size()) continue;
        const auto active = m_targets.activeWindow();
        const auto activeClient = std::find_if(candidates[i].begin(), candidates[i].end(),
                                               [&](std::size_t j) { return active && clients[j].id == *active; });
        if (activeClient == candidates[i].end()) continue;
        std::vector<std::size_t> main;
        for (const auto k : group) {
            if (windows[k].boolean("AXMain") == true) main.push_back(k);
        }
        // The focus may be moving between them: the window manager must still name the same
        // window once the toolkit has answered.
        if (main.size() != 1 || m_targets.activeWindow() != active) continue;
        result[main.front()] = clients[*activeClient];
        if (group.size() == 2) {
            const std::size_t other = group[0] == main.front() ? group[1] : group[0];
            const std::size_t otherClient = candidates[i][0] == *activeClient ? candidates[i][1] : candidates[i][0];
            result[other] = clients[otherClient];
        }
    }
    return result;
}

std::optional<std::uint32_t> WindowAX::mappedNumber(const std::vector<TargetWindow>& windows) const {
    if (!m_nativeWindowID || !m_running || !m_root) return std::nullopt;
    const auto pinned = std::find_if(windows.begin(), windows.end(), [this](const TargetWindow& window) {
        return window.id == *m_nativeWindowID && window.pid == m_running->pid;
    });
    if (pinned == windows.end()) return std::nullopt;
    const double now = uptime();
    if (!(pinned->frame == m_mapping.frame) || pinned->title != m_mapping.title) {
        m_mapping.frame = pinned->frame;
        m_mapping.title = pinned->title;
        m_mapping.changedAt = now;
    }
    if (fit(lookOf(m_root), *pinned)) {
        m_mapping.fittedAt = now;
        return *m_nativeWindowID;
    }
    // After a resize the X window has its new size while the toolkit still gives the old one; a
    // new title reaches the accessible name before the X window's. The same two windows of the
    // same process fit again on a later check; a mismatch that outlasts the change does not.
    if (now - std::max(m_mapping.fittedAt, m_mapping.changedAt) < kSettleSeconds) return *m_nativeWindowID;
    return std::nullopt;
}

std::string WindowAX::titleOf(const accessibility::Element& window, pid_t pid) const {
    std::string title = window.string("AXTitle").value_or("");
    // A window that draws its own title bar (GTK's header bar) may leave its accessible name empty.
    if (title.empty()) {
        if (const auto native = nativeWindow(window, pid)) title = native->title;
    }
    return title;
}

bool WindowAX::minimized(const accessibility::Element& window, pid_t pid) const {
    return minimized(window, pid, m_targets.windows());
}

bool WindowAX::minimized(const accessibility::Element& window, pid_t pid,
                         const std::vector<TargetWindow>& windows) const {
    if (window.boolean("AXMinimized") == true) return true;
    // Toolkits rarely report iconified windows over AT-SPI; the window manager's state tells.
    const auto native = nativeWindow(window, pid, windows);
    return native && !native->onScreen;
}

std::optional<std::size_t> WindowAX::choose(const std::vector<std::string>& items, const std::string& message,
                                            const std::string& detail, const std::string& button) {
    if (items.empty()) return std::nullopt;
    ConsentAlert::Content content;
    content.message = message;
    content.informative = detail;
    for (std::size_t i = 0; i < items.size(); ++i) {
        content.choices.push_back(std::to_string(i + 1) + " · " + windowAX::safeText(items[i], kChoiceItemLength));
    }
    content.buttons = {text("取消"), button};
    const auto answer = ConsentAlert::run(content);
    if (answer.button != 1 || answer.choice < 0 || static_cast<std::size_t>(answer.choice) >= items.size()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(answer.choice);
}

void WindowAX::select() {
    if (!ConsoleSession::active(m_screens.get()) || !trusted()) fail("WINDOW_AX_PERMISSION");
    // The window-number mapping works on the X connection the session already holds.
    if (m_request.preview && !PrivacyGrants::screenRecording()) fail("WINDOW_AX_SCREEN_PERMISSION");

    RunningApplication application;
    if (m_request.requested) {
        const auto& requested = *m_request.requested;
        const auto found = m_targets.application(requested.pid);
        if (!found || !windowAXEligible(*found) || !launchMatches(*found, requested.bundleID, requested.launchMs)) {
            fail("WINDOW_AX_TARGET_CHANGED");
        }
        application = *found;
        m_launchMs = requested.launchMs;
    } else {
        std::vector<RunningApplication> eligible;
        for (auto& candidate : m_targets.applications()) {
            if (eligible.size() == kMaxApplications) break;
            if (windowAXEligible(candidate)) eligible.push_back(std::move(candidate));
        }
        std::vector<std::string> items;
        for (const auto& candidate : eligible)
            items.push_back(candidate.localizedName + " (" + candidate.bundleID + ")");
        const auto chosen = choose(items, text("选择要共享的应用"),
                                   text("请求设备：") + m_request.product + " · " + m_request.device +
                                       text("。仅在本机显示应用目录；不会发送完整应用列表。"),
                                   text("选择应用"));
        if (!chosen) fail("WINDOW_AX_DECLINED");
        application = eligible[*chosen];
        if (!application.launchMs) fail("WINDOW_AX_TARGET_CHANGED");
        m_launchMs = std::llround(*application.launchMs);
    }
    m_running = application;
    if (!liveApp()) fail("WINDOW_AX_TARGET_CHANGED");

    m_application = accessibility::applicationOf(application.pid);
    std::vector<accessibility::Element> standard;
    // On a loaded desktop an application that shows a window can leave the reads of it unanswered
    // for a moment; only one that shows none has no window to offer.
    const double listingDeadline = uptime() + kWindowListingSeconds;
    bool anyListed = false;
    for (;;) {
        const auto listed = m_application.children("AXWindows", kMaxWindows);
        if (listed.truncated) fail("WINDOW_AX_UNAVAILABLE");
        anyListed = !listed.elements.empty();
        for (const auto& window : listed.elements) {
            if (window.string("AXRole") == "AXWindow" && window.string("AXSubrole") == "AXStandardWindow" &&
                window.boolean("AXMinimized") != true) {
                standard.push_back(window);
            }
        }
        if (!standard.empty() || !(uptime() < listingDeadline) || !showsWindow(application.pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto clients = m_targets.windows();
    const auto standardNatives = nativeWindows(standard, application.pid, clients);
    std::vector<accessibility::Element> windows;
    std::vector<std::optional<TargetWindow>> natives;
    for (std::size_t i = 0; i < standard.size(); ++i) {
        // Toolkits rarely report a minimised window; the window manager's state tells.
        if (standardNatives[i] && !standardNatives[i]->onScreen) continue;
        windows.push_back(standard[i]);
        natives.push_back(standardNatives[i]);
    }
    std::vector<std::optional<std::uint32_t>> numbers;
    for (const auto& native : natives) {
        numbers.push_back(m_request.preview && native && native->id != 0 ? std::optional(native->id) : std::nullopt);
    }
    if (m_request.preview) {
        // Only a window whose picture can be taken is offered: no consent to a sharing that
        // cannot start.
        std::vector<accessibility::Element> offered;
        std::vector<std::optional<TargetWindow>> offeredNatives;
        std::vector<std::optional<std::uint32_t>> offeredNumbers;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!numbers[i] || std::count(numbers.begin(), numbers.end(), numbers[i]) != 1) continue;
            offered.push_back(windows[i]);
            offeredNatives.push_back(natives[i]);
            offeredNumbers.push_back(numbers[i]);
        }
        // Windows to share that none of can be pictured: the preview is what is missing, not
        // the user's consent.
        if (offered.empty() && !windows.empty()) fail("WINDOW_AX_PREVIEW_UNAVAILABLE");
        windows = std::move(offered);
        natives = std::move(offeredNatives);
        numbers = std::move(offeredNumbers);
    }
    std::vector<std::string> plainTitles;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::string title = windows[i].string("AXTitle").value_or("");
        // A window that draws its own title bar (GTK's header bar) may leave its accessible name empty.
        if (title.empty() && natives[i]) title = natives[i]->title;
        plainTitles.push_back(std::move(title));
    }
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const std::string& title = plainTitles[i];
        std::string place;
        if (std::count(plainTitles.begin(), plainTitles.end(), title) > 1) {
            // Windows of the same title told apart by where they are and how large.
            if (natives[i]) {
                // Where the user sees the window: with the window manager's frame, without the
                // shadow a client draws around itself.
                const ScreenRect& at =
                    natives[i]->content == natives[i]->frame ? natives[i]->decorated : natives[i]->content;
                place = windowAX::placeText(at.x, at.y, at.width, at.height);
            } else if (const auto frame = windows[i].frame(); frame && !windows[i].relativeFrames()) {
                place = windowAX::placeText(frame->x, frame->y, frame->width, frame->height);
            }
        }
        if (numbers[i]) {
            titles.push_back(windowAX::safeText(title.empty() ? text("无标题") : title, kPreviewTitleLength) + place +
                             text(" · 窗口 #") + std::to_string(*numbers[i]));
        } else if (!place.empty()) {
            titles.push_back(windowAX::safeText(title, kPreviewTitleLength) + place);
        } else {
            titles.push_back(title);
        }
    }

    std::string consent =
        text("设备：") + m_request.product + " · " + m_request.device + "\n" + text("应用：") +
        windowAX::safeText(application.localizedName.empty() ? application.bundleID : application.localizedName,
                           kLongTextLength) +
        "\n" + text("权限：") + (m_request.write ? text("读取；每次点击或替换文本仍须本机确认") : text("仅读取")) +
        text("。最长 2 分钟。窗口中的文字可能交给模型；避开私人或密码界面。可随时停止。");
    if (m_request.preview) {
        consent +=
            "\n" +
            text(
                "同时共享这个窗口的实时画面；小预览与模型读取使用同一窗口、同一图像。仅窗口，不录音、不录制文件。窗口中可见的文字（包括普通输入内容、私人资料）可能进入模型，请避开敏感界面。关闭小窗即结束全部共享。");
    }
    // With nothing to offer the session ends unasked; the log says why.
    if (windows.empty()) {
        m_notLive = !anyListed        ? "the application listed no window"
                    : standard.empty() ? "the application listed no standard window"
                                       : "none of the application's windows is on screen";
    }
    const auto chosen =
        choose(titles, m_request.preview ? text("允许共享一个窗口的画面和控件？") : text("允许共享一个窗口的控件？"),
               consent, text("共享此窗口"));
    if (!chosen) fail("WINDOW_AX_DECLINED");

    m_root = windows[*chosen];
    m_windowTitle = plainTitles[*chosen];
    m_expires = uptime() + kShareSeconds;
    m_mapping.answeredAt = uptime();
    if (m_request.preview) {
        const auto number = numbers[*chosen];
        const bool shared = number && std::count(numbers.begin(), numbers.end(), number) != 1;
        if (!number || shared) fail("WINDOW_AX_PREVIEW_UNAVAILABLE");
        // From here on the window is matched against the chosen X window alone: it must still fit.
        m_nativeWindowID = *number;
        const auto again = nativeWindow(m_root, application.pid);
        if (!again || again->id != *number) fail("WINDOW_AX_PREVIEW_UNAVAILABLE");
        m_mapping.fittedAt = uptime();
        // Redirected for the whole session, so that every frame is the window's own contents
        // wherever it is covered (our panel included) or off screen; the application gets a
        // moment to paint all of it once.
        m_redirected = WindowCapture::redirect(m_screens->connection(), *m_nativeWindowID);
        if (m_redirected) std::this_thread::sleep_for(kFirstPaint);
    }
    if (!liveWindow()) fail(changedReason());

    showPanel();
    m_timer.setInterval(kWatchdogMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    m_timer.start();

    std::optional<Frame> first;
    if (m_request.preview) {
        first = captureFrame();
        if (!first) fail(changedReason());
        show(*first, false);
    }
    if (!liveWindow()) fail(changedReason());
    json::OrderedJson ready;
    ready["type"] = "ax-ready";
    json::OrderedJson target;
    target["pid"] = m_running->pid;
    target["bundleId"] = m_running->bundleID;
    target["launchMs"] = m_launchMs;
    ready["target"] = target;
    ready["windowRef"] = m_windowRef;
    ready["title"] = windowAX::safeText(m_windowTitle, kLongTextLength);
    if (m_request.preview) {
        ready["preview"] = "vessik.window-ax-preview.v1";
        ready["nativeWindowId"] = *m_nativeWindowID;
    }
    send(ready);
    if (m_request.preview) startPreview();
}

void WindowAX::showPanel() {
    const bool preview = m_request.preview;
    const int width = preview ? 380 : 310, height = preview ? 300 : 84;
    Qt::WindowFlags flags = Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                            Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (preview) flags |= Qt::WindowCloseButtonHint;
    auto panel = std::make_unique<QWidget>(nullptr, flags);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setWindowTitle(QString::fromStdString(
        preview ? "Dorvo · " + windowAX::safeText(titleOf(m_root, m_running->pid), kPreviewTitleLength)
                : text("Vessik · 单窗口 AX 共享")));
    panel->setFixedSize(width, height);
    const int inner = width - 24;
    // Frames are given from the panel's bottom left.
    const auto place = [height](QWidget* widget, int x, int y, int w, int h) {
        widget->setGeometry(x, height - y - h, w, h);
    };
    auto* status = new QLabel(
        QString::fromStdString(m_request.product + " · " + (m_request.write ? text("读写（逐次确认）") : text("只读")) +
                               text(" · 最长 2 分钟")),
        panel.get());
    status->setTextFormat(Qt::PlainText);
    place(status, 12, preview ? 272 : 48, inner, 20);
    auto* stop =
        new QPushButton(QString::fromStdString(preview ? text("停止画面和操作共享") : text("停止共享")), panel.get());
    place(stop, 12, 12, inner, 28);
    QObject::connect(stop, &QPushButton::clicked, this, [this] { fail("WINDOW_AX_CLOSED"); });
    if (preview) {
        m_previewImage = new QLabel(panel.get());
        m_previewImage->setAlignment(Qt::AlignCenter);
        m_previewImage->setAccessibleName(QString::fromStdString(text("用户已授权的同一窗口的画面")));
        place(m_previewImage, 12, 70, inner, 198);
        m_previewLabel = new QLabel(QString::fromStdString(text("正在获取同窗画面…")), panel.get());
        QFont font = m_previewLabel->font();
        font.setPointSize(12);
        m_previewLabel->setFont(font);
        m_previewLabel->setTextFormat(Qt::PlainText);
        m_previewLabel->setForegroundRole(QPalette::PlaceholderText);
        place(m_previewLabel, 12, 44, inner, 20);
    }
    // Closing the panel (its close box, or the window manager's close for the one without) ends
    // the sharing: it never goes on without its panel.
    panel->installEventFilter(&m_closeFilter);
    // Measured from the bottom left of the main screen.
    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        panel->move(area.left() + 24, area.bottom() + 1 - 80 - height);
    }
    if (!preview) allowMovingOnly(m_screens->connection(), static_cast<xcb_window_t>(panel->winId()));
    panel->show();
    panel->raise();
    m_panel = std::move(panel);
}

bool WindowAX::panelShown() {
    // Once on screen, unmapped by anyone else (withdrawn, minimised, closed without asking us)
    // counts as closed; before that the window manager may still be placing it.
    const QWindow* window = m_panel ? m_panel->windowHandle() : nullptr;
    if (!window) return true;
    xcb_connection_t* connection = m_screens->connection();
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window->winId())), nullptr));
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    m_panelSeen = m_panelSeen || viewable;
    return viewable || !m_panelSeen;
}

void WindowAX::tick() {
    if (m_stopping) return;
    if (!panelShown()) fail("WINDOW_AX_CLOSED");
    if (!liveWindow()) fail(changedReason());
    if (m_captureBusy && uptime() - m_captureStartedAt > kLongestCapture) fail("WINDOW_AX_PREVIEW_UNAVAILABLE");
    if (m_previewShowing && uptime() - m_lastPreviewAt > kOldestPreview && m_previewImage) {
        m_previewImage->clear();
        m_previewShowing = false;
        m_previewLabel->setText(QString::fromStdString(text("画面更新中（未显示旧帧）")));
        m_panel->update();
    }
}

bool WindowAX::CloseFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    event->ignore();
    m_session.fail("WINDOW_AX_CLOSED");
}

}  // namespace vessik
