#include "helpers/viewcaster/ViewcasterMain.h"

#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/JsonLine.h"
#include "common/SignalPipe.h"
#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/ConsoleSession.h"
#include "helpers/viewcaster/PermissionWalkthrough.h"
#include "helpers/viewcaster/StreamCommandLine.h"
#include "helpers/viewcaster/Viewcaster.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/VirtualWorkspace.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXRules.h"
#include "helpers/viewcaster/WindowSnapshot.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "platform/accessibility/AccessibleElement.h"
#include "platform/x11/DisplayLoss.h"
#include "helpers/viewcaster/X11Screens.h"

namespace vessik {

namespace {

bool exactly(const std::vector<std::string>& args, const char* word) { return args.size() == 1 && args[0] == word; }

bool matchesPattern(const std::string& text, std::size_t minLength, std::size_t maxLength, const char* extra) {
    if (text.size() < minLength || text.size() > maxLength) return false;
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(extra).find(c) != std::string_view::npos;
    });
}

bool validWindowAXLine(const std::vector<std::string>& args) {
    if (args.size() != 4 && args.size() != 7) return false;
    if (args[1] != "read" && args[1] != "write") return false;
    if (args[2] != "dorvo" && args[2] != "vessik") return false;
    if (!matchesPattern(args[3], 1, 80, "_-")) return false;
    if (args.size() == 7) {
        const auto pid = parseInt32(args[4]);
        const auto launched = parseInt64(args[6]);
        if (!pid || *pid < 1 || !launched || *launched < 1) return false;
        if (!matchesPattern(args[5], 1, 255, "._-")) return false;
    }
    return true;
}

bool validSnapshotLine(const std::vector<std::string>& args) {
    if (args.size() != 4) return false;
    const auto pid = parseInt32(args[1]);
    const auto launched = parseInt64(args[3]);
    return pid && *pid >= 1 && launched && *launched >= 1;
}

// The session while it runs, for the exit hook below.
Viewcaster* g_session = nullptr;
// The same for the modes that show an alert.
WindowSnapshot* g_snapshot = nullptr;
WindowAX* g_windowAX = nullptr;
bool g_walkthrough = false;

// Qt's X11 platform calls exit(1) when its connection breaks (the server went away); every mode
// must still end as it documents: the stream and the snapshot with one "stopped", all with exit
// status 0.
void endSessionOnPlatformExit() {
    if (g_session) g_session->endAfterPlatformExit();
    if (g_snapshot) g_snapshot->endAfterPlatformExit();
    if (g_windowAX) g_windowAX->endAfterPlatformExit();
    if (g_walkthrough) ::_exit(0);
}

char g_program[] = "viewcaster";
char g_platformFlag[] = "-platform";
char g_platformName[] = "xcb";
char* g_qtArguments[] = {g_program, g_platformFlag, g_platformName, nullptr};

// Qt's X11 platform also hands a broken connection to Xlib's default handler, which prints to
// standard error and exits. Take that over too.
void takeOverXlibConnectionErrors() { x11::DisplayLoss::takeOverXlibConnectionErrors(&endSessionOnPlatformExit); }

void sendStopped(const char* reason) {
    CapturePipe pipe;
    const std::string message = JsonLine().add("type", "stopped").add("reason", reason).text();
    pipe.send(FrameKind::json, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Accessibility access stands on the user's input-control grant (the accessibility permission
// of the walkthrough) and on an accessibility bus that answers.
bool windowAXTrusted() { return PrivacyGrants::inputControl() && accessibility::reachable(); }

// SIGTERM and its kin end a window mode in order, open alerts included: `end` sends the one
// "stopped" and ends the process. Needs the application object.
template <typename End>
void endOnTerminationSignals(int signalPipe, End end) {
    if (signalPipe < 0) return;
    auto* notifier = new QSocketNotifier(signalPipe, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [end] { end(); });
}

}  // namespace

void ViewcasterMain::printLine(const char* text) { writeLine(STDOUT_FILENO, text); }

int ViewcasterMain::main(const std::vector<std::string>& args) {
    if (exactly(args, "--probe-console")) {
        const auto screens = X11Screens::connect();
        printLine(ConsoleSession::active(screens.get()) ? "desktop-macos" : "DESKTOP_MAC_SESSION_UNAVAILABLE");
        return 0;
    }
    if (exactly(args, "--window-ax-capability")) {
        printLine("vessik.window-ax.v1");
        return 0;
    }
    if (exactly(args, "--window-ax-permission-probe")) {
        printLine(windowAXTrusted() ? "AX_TRUSTED" : "AX_NOT_TRUSTED");
        return 0;
    }
    if (exactly(args, "--window-ax-preview-self-test")) {
        std::vector<std::string> lines;
        const bool passed = windowAX::selfTest(lines);
        for (const auto& line : lines) printLine(line.c_str());
        return passed ? 0 : 1;
    }
    // The window-number mapping of the preview needs the X display.
    if (exactly(args, "--window-ax-navigation-capability")) {
        if (X11Screens::connect()) printLine("vessik.window-ax-navigation.v1");
        return 0;
    }
    if (exactly(args, "--window-ax-preview-capability")) {
        if (X11Screens::connect()) printLine("vessik.window-ax-preview.v1");
        return 0;
    }
    if (!args.empty() && (args[0] == "--window-ax" || args[0] == "--window-ax-preview")) {
        if (!validWindowAXLine(args)) return 0;
        WindowAX::Request request;
        request.preview = args[0] == "--window-ax-preview";
        request.write = args[1] == "write";
        request.product = args[2];
        request.device = args[3];
        if (args.size() == 7) request.requested = WindowAX::Target{*parseInt32(args[4]), args[5], *parseInt64(args[6])};
        return runWindowAX(std::move(request));
    }
    if (exactly(args, "--window-snapshot-capability")) {
        printLine("vessik.window-snapshot.v1");
        return 0;
    }
    if (!args.empty() && args[0] == "--window-snapshot") {
        if (!validSnapshotLine(args)) return 0;
        return runSnapshot(*parseInt32(args[1]), args[2], *parseInt64(args[3]));
    }
    if (exactly(args, "--workspace-capability")) {
        if (vessik_workspace_supported() == 1) printLine("workspace16x9");
        return 0;
    }
    return runStream(args);
}

int ViewcasterMain::runSnapshot(std::int32_t pid, const std::string& bundleID, std::int64_t launchMs) {
    installViewcasterMessageHandler();
    // The caller ends the snapshot at any moment, the alert included, by closing standard input.
    std::thread([] {
        char discarded[4096];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, discarded, sizeof discarded);
            if (n == 0) ::_exit(0);
            if (n < 0 && errno != EINTR) return;
        }
    }).detach();

    const int terminationSignals = SignalPipe::install({SIGTERM, SIGINT, SIGHUP});
    auto screens = X11Screens::connect();
    // Without a display there is no console to show the alert on.
    if (!screens) {
        sendStopped("WINDOW_TARGET_CHANGED");
        return 0;
    }
    int qtArgumentCount = 3;
    QApplication application(qtArgumentCount, g_qtArguments);
    QApplication::setQuitOnLastWindowClosed(false);
    WindowSnapshot snapshot(std::move(screens), pid, bundleID, launchMs);
    g_snapshot = &snapshot;
    endOnTerminationSignals(terminationSignals, [&snapshot] { snapshot.endOnSignal(); });
    std::atexit(endSessionOnPlatformExit);
    takeOverXlibConnectionErrors();
    const int status = snapshot.capture();
    // The reader thread still blocks in read(); end without unwinding it.
    ::_exit(status);
}

int ViewcasterMain::runWindowAX(WindowAX::Request request) {
    installViewcasterMessageHandler();
    const int terminationSignals = SignalPipe::install({SIGTERM, SIGINT, SIGHUP});
    auto screens = X11Screens::connect();
    // Without a display there is no console and no local user to ask.
    if (!screens) {
        sendStopped("WINDOW_AX_PERMISSION");
        return 0;
    }
    int qtArgumentCount = 3;
    QApplication application(qtArgumentCount, g_qtArguments);
    QApplication::setQuitOnLastWindowClosed(false);
    WindowAX session(std::move(request), std::move(screens));
    g_windowAX = &session;
    // The same end as the panel's stop button.
    endOnTerminationSignals(terminationSignals, [&session] { session.fail("WINDOW_AX_CLOSED"); });
    std::atexit(endSessionOnPlatformExit);
    takeOverXlibConnectionErrors();
    session.applicationDidFinishLaunching();
    QApplication::exec();
    // Only the session ends the process; an event loop that returns is the platform giving up.
    session.endAfterPlatformExit();
}

int ViewcasterMain::runStream(const std::vector<std::string>& args) {
    const auto line = StreamCommandLine::parse(args);
    if (!line) return 0;
    installViewcasterMessageHandler();
    if (line->configurePermissions) {
        const auto screens = X11Screens::connect();
        // Without a display there is no console to show the walkthrough on.
        if (!screens) return 0;
        int qtArgumentCount = 3;
        QApplication application(qtArgumentCount, g_qtArguments);
        QApplication::setQuitOnLastWindowClosed(false);
        g_walkthrough = true;
        std::atexit(endSessionOnPlatformExit);
        takeOverXlibConnectionErrors();
        return PermissionWalkthrough::run(args, screens.get());
    }

    // Before anything that can take a while (the workspace, the first lookups): a signal that
    // comes early waits in the pipe for the loop.
    const int terminationSignals = SignalPipe::install({SIGTERM, SIGINT, SIGHUP});
    auto screens = X11Screens::connect();
    // The indicator window belongs on the X display that is shared, whatever the environment says.
    int qtArgumentCount = screens ? 3 : 1;
    // The session reads the monitors itself; Qt's own RandR handling re-reads them on every
    // change and crashes when the server dies in the middle, so it is left out.
    qputenv("QT_XCB_NO_XRANDR", "1");
    std::unique_ptr<QCoreApplication> application;
    if (screens) {
        application = std::make_unique<QApplication>(qtArgumentCount, g_qtArguments);
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(qtArgumentCount, g_qtArguments);
    }

    Viewcaster viewcaster(*line, std::move(screens), terminationSignals);
    g_session = &viewcaster;
    std::atexit(endSessionOnPlatformExit);
    viewcaster.setPlatformExitHook(endSessionOnPlatformExit);
    if (application) takeOverXlibConnectionErrors();
    QTimer::singleShot(0, [&viewcaster] { viewcaster.applicationDidFinishLaunching(); });
    application->exec();
    viewcaster.applicationWillTerminate();
    // Worker threads may still run; nothing is left to write, so end without unwinding them.
    ::_exit(0);
}

}  // namespace vessik
