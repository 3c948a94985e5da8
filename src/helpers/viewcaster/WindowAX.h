#pragma once

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <QImage>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StrictJson.h"
#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/WindowTargets.h"
#include "helpers/viewcaster/X11Screens.h"
#include "platform/accessibility/AccessibleElement.h"
#include "platform/accessibility/AccessibleReading.h"

class QWidget;
class QLabel;

namespace vessik {

class WindowCaptureStream;

// The window accessibility sharing: the local user picks one window of one application, the
// peer reads its controls ("inspect") and, in write mode, acts on one listed control at a time,
// each action confirmed locally first and carried out only at its "commit". The session ends
// after 120 s, when the window changes, when the user stops it or at the first failure, always
// with exactly one "stopped" message and exit status 0. Main thread only, apart from the
// standard-input reader.
class WindowAX : public QObject {
public:
    struct Target {
        pid_t pid = 0;
        std::string bundleID;
        std::int64_t launchMs = 0;
    };
    struct Request {
        bool write = false;
        std::string product;
        std::string device;
        std::optional<Target> requested;
        bool preview = false;
    };

    // One listed control.
    struct Control {
        accessibility::Element element;
        std::string role;
        std::string title;
        std::vector<std::string> identity;  // role, title, description, subrole, identifier, value text
        bool click = false, setText = false, increment = false, decrement = false, drag = false, focus = false;
    };

    WindowAX(Request request, std::unique_ptr<X11Screens> screens);
    ~WindowAX() override;

    // Starts the reader and the choice; needs a running QApplication.
    void applicationDidFinishLaunching();
    // One decoded standard-input command.
    void command(const json::Json& object);
    // The one way the session ends.
    [[noreturn]] void fail(const char* reason);
    // The window system went away under the session.
    [[noreturn]] void endAfterPlatformExit();

    static bool supports(const Control& control, const std::string& operation);

    // One captured frame of the shared window.
    struct Frame {
        std::string id;
        std::vector<std::uint8_t> jpeg;
        QImage image;
        int width = 0, height = 0;
        std::uint32_t nativeID = 0;
    };
    // The picture size for a window of `width` x `height`: the longer side at most 1280, never
    // more than 1.5 times the window, each side at least 2.
    static std::pair<int, int> frameSize(double width, double height);

private:
    struct Prepared {
        std::int64_t seq = 0;
        Control control;
        std::string operation;
        std::optional<std::string> text;
        std::optional<double> fraction;
    };

    void select();
    std::optional<std::size_t> choose(const std::vector<std::string>& items, const std::string& message,
                                      const std::string& detail, const std::string& button);
    bool trusted() const;
    // The variants given `windows` judge from one reading of the client list.
    bool liveApp() const;
    bool liveApp(const std::vector<TargetWindow>& windows) const;
    // The process has an ordinary window on screen, as the window manager lists it.
    bool showsWindow(pid_t pid) const;
    bool liveWindow() const;
    void noteAnswers(const std::vector<accessibility::Reading>& readings);
    // The X window of process `pid` that shows the accessibility window `window`: the one client
    // of that process at its place and size on screen (toolkits do not always give the title to
    // both), or for a toolkit that gives frames relative to the window, of its title and size;
    // nullopt unless exactly one fits.
    // The shared window looks only at the X window chosen with it, so that another window of the
    // same title and size does not make it ambiguous.
    struct NativeMatch {
        TargetWindow window;
        double originX = 0, originY = 0;  // where the element frames' origin lies on screen
    };
    std::optional<NativeMatch> nativeMatch(const accessibility::Element& window, pid_t pid,
                                           const std::vector<TargetWindow>& windows) const;
    // What the matching reads of an accessibility window, once for all candidates.
    struct WindowLook {
        std::optional<accessibility::Rect> frame;
        bool relative = false;
        std::string name;  // only for a toolkit that gives frames relative to the window
    };
    static WindowLook lookOf(const accessibility::Element& window);
    // Whether X window `candidate` shows the window that looks like `look`.
    static std::optional<NativeMatch> fit(const WindowLook& look, const TargetWindow& candidate);
    // The X windows of `windows` (all of process `pid`), read together: windows that fit the
    // same several X windows (GTK 4 windows of the same title and size) are told apart by the
    // one both the toolkit and the window manager call active, the other of a pair by elimination.
    std::vector<std::optional<TargetWindow>> nativeWindows(const std::vector<accessibility::Element>& windows,
                                                           pid_t pid, const std::vector<TargetWindow>& clients) const;
    // The number the shared window maps to now: `m_nativeWindowID` while its X window fits it,
    // and while the two may still be catching up with a resize, a move or a new title (the
    // window server and the toolkit take them at different moments); nullopt after that.
    std::optional<std::uint32_t> mappedNumber(const std::vector<TargetWindow>& windows) const;
    std::optional<TargetWindow> nativeWindow(const accessibility::Element& window, pid_t pid) const;
    std::optional<TargetWindow> nativeWindow(const accessibility::Element& window, pid_t pid,
                                             const std::vector<TargetWindow>& windows) const;
    bool minimized(const accessibility::Element& window, pid_t pid) const;
    bool minimized(const accessibility::Element& window, pid_t pid, const std::vector<TargetWindow>& windows) const;
    // The accessible title, else the X window's title.
    std::string titleOf(const accessibility::Element& window, pid_t pid) const;
    void showPanel();
    bool panelShown();
    void tick();
    const char* changedReason() const;

    // Controls.
    bool scoped(const accessibility::Element& element) const;
    // Parent steps from `element` up to the shared window, each in scope and shown inside `area`
    // (the window's frame; read when not given); nullopt when out of scope.
    std::optional<std::size_t> scopeDistance(const accessibility::Element& element,
                                             std::optional<accessibility::Rect> area = std::nullopt) const;
    // The same for a walk's reading reached from `from`, which is `fromDistance` steps from the window.
    std::optional<std::size_t> scopeDistance(const accessibility::Reading& reading, const accessibility::Element& from,
                                             std::size_t fromDistance,
                                             const std::optional<accessibility::Rect>& area) const;
    // The checks of one element on the way up: the process, a role, no secret or out-of-scope role.
    bool ownScope(const accessibility::Element& element, const accessibility::Element::Roles& roles) const;
    // Read afresh, after the scope check.
    std::optional<Control> control(const accessibility::Element& element) const;
    std::optional<Control> control(const accessibility::Reading& reading) const;
    void inspect(std::int64_t seq);
    std::string valueText(const Control& control, const accessibility::Reading& reading) const;

    // Preview.
    bool identityHolds() const;
    bool identityHolds(const std::vector<TargetWindow>& windows) const;
    std::optional<Frame> captureFrame();
    void show(const Frame& frame, bool modelRead);
    void startPreview();
    void previewPass();
    void pausePreview();
    json::OrderedJson frameObject(const Frame& frame) const;
    // A control's frame as fractions of the shared window's.
    // `originX`, `originY`: where the control's frame is measured from, on screen.
    std::optional<json::OrderedJson> bounds(const std::optional<accessibility::Rect>& control, double originX,
                                            double originY) const;

    // Commands.
    void action(const json::Json& object, const std::string& operation, std::int64_t seq);
    void commit(std::int64_t seq);
    bool stillSame(const Control& listed, const std::string& operation) const;
    bool confirm(const Control& control, const std::string& operation, const std::optional<std::string>& text,
                 std::optional<double> fraction);
    void send(const json::OrderedJson& message);

    static double uptime();

    // Closing the panel ends the session.
    class CloseFilter : public QObject {
    public:
        explicit CloseFilter(WindowAX& session) : m_session(session) {}
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        WindowAX& m_session;
    };

    Request m_request;
    CapturePipe m_pipe;
    std::unique_ptr<X11Screens> m_screens;
    WindowTargets m_targets;

    std::optional<RunningApplication> m_running;
    accessibility::Element m_application;
    accessibility::Element m_root;
    std::int64_t m_launchMs = 0;
    std::string m_windowRef;
    double m_expires = 0;
    std::string m_windowTitle;

    QTimer m_timer;
    std::unique_ptr<QWidget> m_panel;
    bool m_panelSeen = false;  // the panel has been on screen
    QLabel* m_previewImage = nullptr;
    QLabel* m_previewLabel = nullptr;
    bool m_previewShowing = false;
    std::optional<std::uint32_t> m_nativeWindowID;
    // When the shared window and its X window last fitted, when the X window last changed its
    // place, size or title, and when the application last answered the liveness reads or a
    // listing's; updated by every check, which the const checks make.
    struct MappingWatch {
        double fittedAt = 0;
        double answeredAt = 0;
        double changedAt = 0;
        ScreenRect frame;
        std::string title;
    };
    mutable MappingWatch m_mapping;
    mutable const char* m_notLive = nullptr;  // why the last liveness check failed, or a capture
    bool m_redirected = false;  // the shared window's contents are kept off screen for the session
    std::unique_ptr<WindowCaptureStream> m_capture;
    QTimer m_previewTimer;
    bool m_captureBusy = false;
    double m_captureStartedAt = 0;
    std::uint64_t m_previewGeneration = 0;
    double m_lastPreviewAt = 0;

    std::map<std::string, Control> m_seen;
    std::int64_t m_currentSeq = 0;
    std::optional<Prepared> m_prepared;
    bool m_handling = false;
    bool m_stopping = false;
    CloseFilter m_closeFilter;
};

}  // namespace vessik
