// The window modes against Debian's GTK 4 programs (gnome-calculator) and against tabbed GTK 3
// and Qt 5 windows, as a user meets them: the built viewcaster as the peer runtime starts it,
// the local user's answers and clicks made with xdotool.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "common/StrictJson.h"
#include "helpers/viewcaster/WindowManagerFixture.h"

namespace vessik::test {
namespace {

constexpr const char* kWindowConsent = "允许共享一个窗口的控件？";
constexpr const char* kPreviewConsent = "允许共享一个窗口的画面和控件？";
constexpr const char* kConfirmation = "确认本次窗口操作？";
const std::vector<std::string> kAllow{"Tab", "space"};  // the second button: the one that grants

constexpr const char* kCalculator = "/usr/bin/gnome-calculator";
constexpr const char* kWidgetFactory = "/usr/bin/gtk3-widget-factory";
constexpr const char* kQt5Settings = "/usr/bin/qt5ct";

struct App {
    std::unique_ptr<Child> process;
    std::string bundleID;
    xcb_window_t window = 0;
    pid_t pid() const { return process->pid(); }
    std::int64_t launchMs() const {
        const auto identity = proc::ProcFs().identity(pid());
        return identity ? identity->startSeconds * 1000 + identity->startMicroseconds / 1000 : 0;
    }
};

// One listed control.
struct Listed {
    std::string ref, role, title;
    bool canClick = false;
    std::optional<std::vector<double>> bounds;
};

class ToolkitAppsTest : public WindowManagerTest {
protected:
    // A session bus of the test's own: the accessibility bus it starts, and every application
    // on it, belong to this test alone.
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

    App startApp(const std::string& program, const std::string& bundleID) {
        App app;
        app.bundleID = bundleID;
        // GTK 4 draws with cairo where Xvfb offers no GL, and takes an empty AT_SPI_BUS_ADDRESS
        // for an address: it is left out, so that every toolkit asks the session bus.
        app.process = std::make_unique<Child>(
            program, std::vector<std::string>{},
            std::vector<std::string>{"DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
                                     "NO_AT_BRIDGE=0", "GDK_BACKEND=x11", "GSK_RENDERER=cairo",
                                     "QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                     "GSETTINGS_BACKEND=memory", "HOME=" + m_config.path(),
                                     "XDG_CONFIG_HOME=" + m_config.path(), "XDG_RUNTIME_DIR=" + m_config.path()});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && app.window == 0) {
            for (const auto window : clientList()) {
                auto* reply = xcb_get_property_reply(
                    m_x, xcb_get_property(m_x, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
                if (reply && xcb_get_property_value_length(reply) == 4 &&
                    *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) ==
                        static_cast<std::uint32_t>(app.pid())) {
                    app.window = window;
                }
                std::free(reply);
            }
            if (app.window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(app.window, 0u) << program << " showed no window";
        // GTK 4 registers on the accessibility bus (and starts its registry) only after its
        // window is up, which a loaded machine may take a few seconds for.
        EXPECT_TRUE(onAccessibilityBus(app.pid(), Clock::now() + std::chrono::seconds(20))) << program << " is not on the accessibility bus";
        // Let the window manager place it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return app;
    }

    // One method call with dbus-send; its printed reply, empty when the call failed.
    static std::string call(const std::string& bus, const std::string& destination, const std::string& path,
                            const std::string& method, std::vector<std::string> arguments = {}) {
        std::vector<std::string> command{"--bus=" + bus,          "--print-reply=literal", "--reply-timeout=1000",
                                         "--dest=" + destination, path,                    method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto result = runTool("/usr/bin/dbus-send", command);
        return result.exitedWith(0) ? result.output : std::string();
    }

    // The application of `pid` has registered a window with the accessibility registry.
    bool onAccessibilityBus(pid_t pid, Clock::time_point deadline) {
        std::string address;
        while (Clock::now() < deadline) {
            if (address.empty()) {
                address = call(m_busAddress, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress");
                address.erase(0, address.find_first_not_of(" \n"));
                address.erase(address.find_last_not_of(" \n") + 1);
            }
            if (!address.empty()) {
                const std::string children = call(address, "org.a11y.atspi.Registry",
                                                  "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible.GetChildren");
                std::smatch found;
                std::string rest = children;
                while (std::regex_search(rest, found, std::regex(":[0-9]+\\.[0-9]+"))) {
                    const std::string name = found.str();
                    rest = found.suffix();
                    const std::string owner = call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", {"string:" + name});
                    if (owner.find(" " + std::to_string(pid)) == std::string::npos) continue;
                    const std::string count =
                        call(address, name, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties.Get",
                             {"string:org.a11y.atspi.Accessible", "string:ChildCount"});
                    std::smatch number;
                    if (std::regex_search(count, number, std::regex("([0-9]+)\\s*$")) && std::stoi(number[1]) > 0)
                        return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    json::Json share(std::unique_ptr<Child>& session, const App& app, bool preview) {
        session = std::make_unique<Child>(
            builtProgram("viewcaster"),
            std::vector<std::string>{preview ? "--window-ax-preview" : "--window-ax", "write", "vessik", "dev-1",
                                     std::to_string(app.pid()), app.bundleID, std::to_string(app.launchMs())},
            std::vector<std::string>{"DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
                                     "AT_SPI_BUS_ADDRESS=", "XDG_CONFIG_HOME=" + m_config.path(),
                                     "XDG_RUNTIME_DIR=" + m_config.path()});
        EXPECT_TRUE(typeIntoAlert(preview ? kPreviewConsent : kWindowConsent, kAllow));
        const auto ready = nextMessage(*session, std::chrono::seconds(15));
        return ready ? *ready : json::Json::object();
    }

    static void send(Child& session, const json::Json& command) { session.write(json::dump(command) + "\n"); }

    static std::string stopped(Child& session) {
        const auto message = nextMessage(session, std::chrono::seconds(10));
        if (!message) return "nothing";
        return json::requireString(*message, "type") + " " + json::optionalString(*message, "reason").value_or("");
    }

    static std::vector<Listed> inspect(Child& session, const std::string& windowRef, int seq) {
        send(session, {{"operation", "inspect"}, {"seq", seq}, {"windowRef", windowRef}});
        const auto message = nextMessage(session, std::chrono::seconds(15));
        std::vector<Listed> listed;
        if (!message || json::requireString(*message, "type") != "ax-result") return listed;
        for (const auto& control : json::requireArray(*message, "controls")) {
            Listed one{json::requireString(control, "ref"), json::requireString(control, "role"),
                       json::requireString(control, "title"), json::requireBool(control, "canClick"), std::nullopt};
            if (json::optional(control, "bounds")) {
                std::vector<double> values;
                for (const auto& value : json::requireArray(control, "bounds")) values.push_back(value.get<double>());
                one.bounds = std::move(values);
            }
            listed.push_back(std::move(one));
        }
        return listed;
    }

    static const Listed* find(const std::vector<Listed>& listed, const std::string& title,
                              const std::string& role = {}) {
        for (const auto& control : listed) {
            if (control.title == title && (role.empty() || control.role == role)) return &control;
        }
        return nullptr;
    }

    // Clicks the middle of a listed control as the user would, through its place in the window.
    bool clickAsUser(xcb_window_t window, const Listed& control) {
        if (!control.bounds || control.bounds->size() != 4) return false;
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, window), nullptr);
        if (!geometry) return false;
        const auto& b = *control.bounds;
        const int x = static_cast<int>((b[0] + b[2] / 2) * geometry->width);
        const int y = static_cast<int>((b[1] + b[3] / 2) * geometry->height);
        std::free(geometry);
        return runTool("/usr/bin/xdotool", {"mousemove", "--sync", "--window", std::to_string(window),
                                            std::to_string(x), std::to_string(y), "click", "1"})
            .exitedWith(0);
    }

    std::unique_ptr<Child> m_sessionBus;
    std::string m_busAddress;
};

TEST_F(ToolkitAppsTest, aGtkFourCalculatorsButtonsAreNamedAsShownAndPressable) {
    auto calculator = startApp(kCalculator, "org.gnome.Calculator");
    std::unique_ptr<Child> session;
    const auto ready = share(session, calculator, false);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    EXPECT_EQ(json::requireString(ready, "title"), "Calculator");
    const std::string windowRef = json::requireString(ready, "windowRef");
    const auto listed = inspect(*session, windowRef, 1);
    ASSERT_FALSE(listed.empty());
    for (const auto& control : listed) {
        // Neither a name given twice nor a widget class, which no user reads.
        EXPECT_NE(control.title, "7 7");
        for (const char* className : {"GtkMenuButton", "AdwGizmo", "GtkButton", "GtkScrollbar", "GtkSourceView"}) {
            EXPECT_NE(control.title, className);
        }
    }
    const Listed* seven = find(listed, "7", "AXButton");
    ASSERT_NE(seven, nullptr);
    EXPECT_TRUE(seven->canClick);
    const Listed* undo = find(listed, "Undo", "AXButton");
    ASSERT_NE(undo, nullptr);
    EXPECT_TRUE(undo->canClick);

    send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", seven->ref}});
    ASSERT_TRUE(typeIntoAlert(kConfirmation, kAllow));
    const auto prepared = nextMessage(*session, std::chrono::seconds(10));
    ASSERT_TRUE(prepared);
    ASSERT_EQ(json::requireString(*prepared, "type"), "ax-prepare") << json::dump(*prepared);
    send(*session, {{"operation", "commit"}, {"seq", 2}});
    const auto committed = nextMessage(*session, std::chrono::seconds(10));
    ASSERT_TRUE(committed);
    EXPECT_EQ(json::requireString(*committed, "type"), "ax-result") << json::dump(*committed);
    EXPECT_TRUE(json::requireBool(*committed, "applied"));
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, aGtkFourWindowIsPreviewedAndItsControlsPlacedInIt) {
    auto calculator = startApp(kCalculator, "org.gnome.Calculator");
    std::unique_ptr<Child> session;
    // GTK 4 gives its window's size without its own border and no place on screen.
    const auto ready = share(session, calculator, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    EXPECT_EQ(json::requireInteger<std::uint32_t>(ready, "nativeWindowId"), calculator.window);
    const auto listed = inspect(*session, json::requireString(ready, "windowRef"), 1);
    const Listed* seven = find(listed, "7", "AXButton");
    ASSERT_NE(seven, nullptr);
    ASSERT_TRUE(seven->bounds) << "no place for a clickable control";
    const auto& b = *seven->bounds;
    // The keypad's first column, in the lower half of the window.
    EXPECT_GT(b[0], 0.0);
    EXPECT_LT(b[0] + b[2], 0.4);
    EXPECT_GT(b[1], 0.45);
    EXPECT_LT(b[1] + b[3], 0.9);
    EXPECT_GT(b[2], 0.05);
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, aControlOnAHiddenPageIsNeitherListedNorPressable) {
    const struct {
        const char* name;
        const char* program;
        const char* bundleID;
        std::vector<std::string> hidden;  // controls of a page nobody sees at first
        const char* onFirstPage;          // a control of the page shown at first
        const char* otherPage;            // what the user clicks to show another page
    } cases[] = {
        // GTK 3 keeps the horizontal scroll bars it does not show in the tree.
        {"GTK 3 stack", kWidgetFactory, "org.gtk.WidgetFactory", {"水平滚动条"}, "togglebutton", "Page 2"},
        {"Qt 5 tab widget", kQt5Settings, "qt5ct", {"Create  fonts.conf", "Remove fonts.conf"}, "Default", "Fonts"},
    };
    for (const auto& tabbed : cases) {
        SCOPED_TRACE(tabbed.name);
        auto app = startApp(tabbed.program, tabbed.bundleID);
        std::unique_ptr<Child> session;
        const auto ready = share(session, app, true);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        const std::string windowRef = json::requireString(ready, "windowRef");
        const auto listed = inspect(*session, windowRef, 1);
        ASSERT_FALSE(listed.empty());
        for (const auto& title : tabbed.hidden) EXPECT_EQ(find(listed, title), nullptr) << title << " is listed";
        const Listed* first = find(listed, tabbed.onFirstPage);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(first->canClick);
        const Listed* other = find(listed, tabbed.otherPage);
        ASSERT_NE(other, nullptr);
        // The user shows the other page; the first one's control is hidden now.
        ASSERT_TRUE(clickAsUser(app.window, *other));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", first->ref}});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
        app.process->kill(SIGTERM);
        app.process->waitExit(std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace vessik::test
