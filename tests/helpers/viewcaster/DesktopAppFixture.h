// A session of the desktop's own applications for the window modes' tests: a private session
// bus (and with it the accessibility bus it starts), and applications started as a user starts
// them, waited for until they are shown, focused and on the accessibility bus.
#pragma once

#include <regex>

#include "helpers/viewcaster/WindowManagerFixture.h"

namespace vessik::test {

// One application of the desktop in its own process, with its first window.
struct DesktopApp {
    std::unique_ptr<Child> process;
    std::string bundleID;
    xcb_window_t window = 0;
    pid_t pid() const { return process->pid(); }
    std::int64_t launchMs() const { return launchMsOf(pid()); }
};

class DesktopAppTest : public WindowManagerTest {
protected:
    // A session bus of the test's own, so that the accessibility bus it starts on demand (and
    // with it every application the test sees there) belongs to this test alone.
    void SetUp() override {
        WindowManagerTest::SetUp();
        if (HasFatalFailure()) return;
        m_sessionBus = std::make_unique<Child>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
            std::vector<std::string>{"DISPLAY=" + m_display, "XDG_RUNTIME_DIR=" + m_config.path()});
        m_busAddress = readLine(m_sessionBus->output());
        ASSERT_FALSE(m_busAddress.empty()) << "no session bus";
    }

    void TearDown() override {
        m_sessionBus.reset();
        WindowManagerTest::TearDown();
    }

    // The applications' environment. GTK 4 draws with cairo where Xvfb offers no GL, and takes an
    // empty AT_SPI_BUS_ADDRESS for an address: it is left out, so every toolkit asks the session bus.
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + m_display,
                "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
                "NO_AT_BRIDGE=0",
                "GDK_BACKEND=x11",
                "GSK_RENDERER=cairo",
                "QT_QPA_PLATFORM=xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                "GSETTINGS_BACKEND=memory",
                "HOME=" + m_config.path(),
                "XDG_CONFIG_HOME=" + m_config.path(),
                "XDG_RUNTIME_DIR=" + m_config.path()};
    }

    // Starts `program` with the accessibility bridges of both toolkits on, and waits until its
    // first `windows` windows are listed and shown, one of them holds the focus, and the
    // application is on the accessibility bus.
    DesktopApp startApp(const std::string& program, std::vector<std::string> arguments, const std::string& bundleID,
                        std::size_t windows = 1) {
        DesktopApp app;
        app.bundleID = bundleID;
        app.process = std::make_unique<Child>(program, std::move(arguments), environment());
        std::vector<xcb_window_t> owned;
        const bool shown = waitForX(
            [&] {
                owned = windowsOf(app.pid());
                return owned.size() >= windows;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(shown) << program << " showed no window";
        if (!shown) return app;
        app.window = owned.front();
        // Shown and given the focus: a session started earlier had its alert's focus taken by
        // the application's own activation.
        for (const auto window : owned) watch(window, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        EXPECT_TRUE(waitForX([&] {
            return std::all_of(owned.begin(), owned.end(), [this](xcb_window_t w) { return viewable(w); }) &&
                   std::any_of(owned.begin(), owned.end(), [this](xcb_window_t w) { return focusWithin(w); });
        })) << program
            << " never held the focus";
        // On the accessibility bus with a window, which is where viewcaster looks for it. The
        // bus tells nobody of a new application, so this asks until it is there.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!onAccessibilityBus(app.pid())) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << program << " is not on the accessibility bus";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return app;
    }

    // Whether the accessibility registry of the test's bus lists an application of process
    // `pid` that has at least one child (its windows).
    bool onAccessibilityBus(pid_t pid) { return accessibleWindowCount(pid) > 0; }

    // How many children (windows) the application of process `pid` has on the test's
    // accessibility bus; 0 when it is not there.
    long accessibleWindowCount(pid_t pid) {
        const auto call = [](const std::string& bus, const std::string& destination, const std::string& path,
                             const std::string& method, std::vector<std::string> arguments = {}) {
            std::vector<std::string> command{"--bus=" + bus, "--print-reply", "--dest=" + destination, path, method};
            command.insert(command.end(), arguments.begin(), arguments.end());
            return runTool("/usr/bin/dbus-send", command).output;
        };
        std::smatch match;
        if (m_accessibilityBus.empty()) {
            const auto address = call(m_busAddress, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress");
            if (!std::regex_search(address, match, std::regex("string \"([^\"]+)\""))) return 0;
            m_accessibilityBus = match[1];
        }
        const std::string root = "/org/a11y/atspi/accessible/root";
        const std::string listing =
            call(m_accessibilityBus, "org.a11y.atspi.Registry", root, "org.a11y.atspi.Accessible.GetChildren");
        const std::regex owner("string \"(:[0-9.]+)\"");
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), owner); it != std::sregex_iterator();
             ++it) {
            const std::string name = (*it)[1];
            const std::string process = call(m_accessibilityBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.GetConnectionUnixProcessID", {"string:" + name});
            if (!std::regex_search(process, match, std::regex("uint32 ([0-9]+)")) || std::stol(match[1]) != pid) {
                continue;
            }
            const std::string count = call(m_accessibilityBus, name, root, "org.freedesktop.DBus.Properties.Get",
                                           {"string:org.a11y.atspi.Accessible", "string:ChildCount"});
            return std::regex_search(count, match, std::regex("int32 ([0-9]+)")) ? std::stol(match[1]) : 0;
        }
        return 0;
    }

    std::vector<xcb_window_t> windowsOf(pid_t pid) {
        std::vector<xcb_window_t> owned;
        for (const auto window : clientList()) {
            auto* reply = xcb_get_property_reply(
                m_x, xcb_get_property(m_x, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
            if (reply && xcb_get_property_value_length(reply) == 4 &&
                *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == static_cast<std::uint32_t>(pid)) {
                owned.push_back(window);
            }
            std::free(reply);
        }
        return owned;
    }

    std::unique_ptr<Child> m_sessionBus;
    std::string m_busAddress;
    std::string m_accessibilityBus;
};

}  // namespace vessik::test
