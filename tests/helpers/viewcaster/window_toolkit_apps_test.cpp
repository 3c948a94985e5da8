// The window modes against Debian's GTK 4 programs (gnome-calculator, gnome-clocks), against
// tabbed GTK 3 and Qt 5 windows and against GTK 3 windows that fold or scroll controls away
// (pavucontrol with a PulseAudio of the test's own, gtk3-demo), as a user meets them: the built viewcaster as the peer
// runtime starts it, the local user's answers and clicks made with xdotool.
#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "common/StrictJson.h"
#include "helpers/viewcaster/DesktopAppFixture.h"
#include "platform/accessibility/AccessibleElement.h"

namespace vessik::test {
namespace {

constexpr const char* kWindowConsent = "允许共享一个窗口的控件？";
constexpr const char* kPreviewConsent = "允许共享一个窗口的画面和控件？";
constexpr const char* kConfirmation = "确认本次窗口操作？";
const std::vector<std::string> kAllow{"Tab", "space"};  // the second button: the one that grants
// What a listing calls an untitled horizontal scroll bar.
constexpr const char* kHorizontalScrollBar = "水平滚动条";

constexpr const char* kCalculator = "/usr/bin/gnome-calculator";
constexpr const char* kClocks = "/usr/bin/gnome-clocks";
constexpr const char* kTextEditor = "/usr/bin/gnome-text-editor";
// The entry below the first in the window choice, then the button that grants.
const std::vector<std::string> kAllowSecond{"shift+Tab", "Down", "Tab", "Tab", "space"};
// How long the session may take to find a resized or renamed window again, with room to spare:
// a session that has not ended by then keeps the window.
constexpr auto kSettled = std::chrono::milliseconds(3000);
constexpr const char* kWidgetFactory = "/usr/bin/gtk3-widget-factory";
constexpr const char* kQt5Settings = "/usr/bin/qt5ct";
constexpr const char* kVolumeControl = "/usr/bin/pavucontrol";
constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";
constexpr const char* kGtk3Demo = "/usr/bin/gtk3-demo";

// One listed control.
struct Listed {
    std::string ref, role, title;
    bool canClick = false;
    std::optional<std::vector<double>> bounds;
};

class ToolkitAppsTest : public DesktopAppTest {
protected:
    // `shownAs` points the test's own reader at this test's bus; every program a later test
    // starts would inherit the address of a bus that is gone.
    void TearDown() override {
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        DesktopAppTest::TearDown();
    }

    json::Json share(std::unique_ptr<Child>& session, const DesktopApp& app, bool preview,
                     const std::vector<std::string>& keys = kAllow) {
        start(session, app, preview);
        EXPECT_TRUE(typeIntoAlert(preview ? kPreviewConsent : kWindowConsent, keys));
        const auto ready = nextMessage(*session, std::chrono::seconds(15));
        return ready ? *ready : json::Json::object();
    }

    void start(std::unique_ptr<Child>& session, const DesktopApp& app, bool preview) {
        session = Child::viewcaster(
            builtProgram("viewcaster"),
            std::vector<std::string>{preview ? "--window-ax-preview" : "--window-ax", "write", "vessik", "dev-1",
                                     std::to_string(app.pid()), app.bundleID, std::to_string(app.launchMs())},
            std::vector<std::string>{"DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
                                     "AT_SPI_BUS_ADDRESS=", "XDG_CONFIG_HOME=" + m_config.path(),
                                     "XDG_RUNTIME_DIR=" + m_config.path()});
    }

    static void send(Child& session, const json::Json& command) { session.write(json::dump(command) + "\n"); }

    static std::string stopped(Child& session) {
        const auto message = nextMessage(session, std::chrono::seconds(10));
        if (!message) return "nothing";
        return json::requireString(*message, "type") + " " + json::optionalString(*message, "reason").value_or("");
    }

    static std::vector<Listed> inspect(Child& session, const std::string& windowRef, int seq,
                                       json::Json* reply = nullptr) {
        send(session, {{"operation", "inspect"}, {"seq", seq}, {"windowRef", windowRef}});
        const auto message = nextMessage(session, std::chrono::seconds(15));
        std::vector<Listed> listed;
        if (!message || json::requireString(*message, "type") != "ax-result") {
            ADD_FAILURE() << "the listing came back as " << (message ? json::dump(*message) : "nothing");
            return listed;
        }
        if (reply) *reply = *message;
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

    // "WIDTHxHEIGHT" of an X window, for a failure's message.
    std::string sizeOf(xcb_window_t window) {
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, window), nullptr);
        if (!geometry) return "unknown";
        const std::string size = std::to_string(geometry->width) + "x" + std::to_string(geometry->height);
        std::free(geometry);
        return size;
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

    // How many elements the application shows that the listing would title `title`, read over
    // the test's own accessibility bus; nullopt when the application is not there.
    std::optional<std::size_t> shownAs(pid_t pid, const std::string& title) {
        // The reader connects once, on its first read, to the bus its environment names.
        ::setenv("AT_SPI_BUS_ADDRESS", m_accessibilityBus.c_str(), 1);
        const auto application = accessibility::applicationOf(pid);
        if (!application) return std::nullopt;
        const auto titled = [&title](const accessibility::Element& element) {
            if (title == kHorizontalScrollBar) {
                return element.string("AXRole") == "AXScrollBar" && element.string("AXTitle").value_or("").empty() &&
                       element.string("AXOrientation") == "AXHorizontalOrientation";
            }
            return element.string("AXTitle") == title;
        };
        std::vector<accessibility::Element> pending = application.children("AXWindows", 50).elements;
        std::size_t shown = 0;
        for (std::size_t visited = 0; !pending.empty() && visited < 5000; ++visited) {
            const auto element = pending.back();
            pending.pop_back();
            // Toolkits leave an element on a page they put away as it was: its page hides it.
            if (element.shown() == false) continue;
            if (titled(element)) ++shown;
            const auto children = element.children("AXChildren", 500).elements;
            pending.insert(pending.end(), children.begin(), children.end());
        }
        return shown;
    }

    // Lists the window again and again (the next sequence number each time) until `wanted`
    // holds for a listing or 20 s have passed; answers the last listing.
    template <typename Wanted>
    static std::vector<Listed> listUntil(Child& session, const std::string& windowRef, int& seq, Wanted wanted) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::vector<Listed> listed;
        while (Clock::now() < deadline) {
            listed = inspect(session, windowRef, ++seq);
            if (wanted(listed)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return listed;
    }

    // "title [role]" of every listed control, for a failure's message.
    static std::string titles(const std::vector<Listed>& listed) {
        std::string all;
        for (const auto& control : listed) all += control.title + " [" + control.role + "]; ";
        return all;
    }

    // Every element of the application's first window, with its title and its place as the
    // application reports them (not as the listing judges them), and that window's place.
    struct Placed {
        std::string role, title;
        std::optional<accessibility::Rect> frame;
        bool showing = false;
        std::uint64_t states = 0;
    };
    std::vector<Placed> placesOf(pid_t pid, std::optional<accessibility::Rect>& window) {
        ::setenv("AT_SPI_BUS_ADDRESS", m_accessibilityBus.c_str(), 1);
        std::vector<Placed> placed;
        const auto application = accessibility::applicationOf(pid);
        if (!application) return placed;
        std::vector<accessibility::Element> pending = application.children("AXWindows", 1).elements;
        if (pending.empty()) return placed;
        window = pending.front().frame();
        for (std::size_t visited = 0; !pending.empty() && visited < 5000; ++visited) {
            const auto element = pending.back();
            pending.pop_back();
            const auto states = element.states().value_or(0);
            placed.push_back({element.string("AXRole").value_or(""), element.string("AXTitle").value_or(""),
                              element.frame(), ((states >> ATSPI_STATE_SHOWING) & 1U) != 0, states});
            const auto children = element.children("AXChildren", 500).elements;
            pending.insert(pending.end(), children.begin(), children.end());
        }
        return placed;
    }

    // The element titled `title` that the user sees, by the application's own account. Not the
    // one of a page put away (which GTK 3 may leave where it last was), nor one folded to a point.
    struct Target {
        int x = 0, y = 0;          // near its top left corner: a GTK 3 expander answers on its arrow
        std::uint64_t toggled = 0;  // and label only, and once open its place holds what it shows too
    };
    std::optional<Target> target(pid_t pid, const std::string& title) {
        std::optional<accessibility::Rect> window;
        for (const auto& element : placesOf(pid, window)) {
            if (element.title != title || !element.frame || !window) continue;
            const auto& f = *element.frame;
            if (!element.showing || f.width <= 1 || f.x < window->x || f.y < window->y) continue;
            constexpr std::uint64_t kToggles =
                (1ULL << ATSPI_STATE_CHECKED) | (1ULL << ATSPI_STATE_EXPANDED) | (1ULL << ATSPI_STATE_PRESSED);
            return Target{static_cast<int>(f.x + std::min(f.width / 2, 24.0)),
                          static_cast<int>(f.y + std::min(f.height / 2, 8.0)), element.states & kToggles};
        }
        return std::nullopt;
    }

    // Clicks a toggle titled `title` where the application says it is, and waits until it says the
    // toggle turned. The application may still be laying out its window (pavucontrol adds parts as
    // the sound server reports them): a toggle that moved away from under the click without
    // turning is clicked again where it is now.
    bool clickWhereReported(pid_t pid, const std::string& title) {
        m_lastClick = "nothing";
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto before = target(pid, title);
            if (!before) return false;
            const std::string x = std::to_string(before->x), y = std::to_string(before->y);
            m_lastClick += "; " + x + "," + y;
            // The pointer comes in from the screen's corner, as a user's hand would: a GTK 3
            // expander takes a click only while the pointer is over it by its own account, and
            // --sync waits for a move.
            if (!runTool("/usr/bin/xdotool", {"mousemove", "0", "0"}).exitedWith(0) ||
                !runTool("/usr/bin/xdotool", {"mousemove", "--sync", x, y, "click", "1"}).exitedWith(0)) {
                return false;
            }
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < deadline) {
                const auto now = target(pid, title);
                if (now && now->toggled != before->toggled) return true;
                if (now && (now->x != before->x || now->y != before->y)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (Clock::now() >= deadline) return false;
        }
        return false;
    }
    std::string m_lastClick;  // where clickWhereReported clicked, for a failure's message

    // Whether the application reports a page tab titled `title` as the selected one.
    bool selectedTab(pid_t pid, const std::string& title) {
        ::setenv("AT_SPI_BUS_ADDRESS", m_accessibilityBus.c_str(), 1);
        const auto application = accessibility::applicationOf(pid);
        if (!application) return false;
        std::vector<accessibility::Element> pending = application.children("AXWindows", 50).elements;
        for (std::size_t visited = 0; !pending.empty() && visited < 5000; ++visited) {
            const auto element = pending.back();
            pending.pop_back();
            if (element.string("AXRole") == "AXRadioButton" && element.string("AXTitle") == title &&
                element.number("AXValue") == 1.0) {
                return true;
            }
            const auto children = element.children("AXChildren", 500).elements;
            pending.insert(pending.end(), children.begin(), children.end());
        }
        return false;
    }

    // A click on a listed control as the peer sends it; the reply to it.
    static std::string clickListed(Child& session, const std::string& windowRef, int seq, const Listed& control) {
        send(session, {{"operation", "click"}, {"seq", seq}, {"windowRef", windowRef}, {"ref", control.ref}});
        return stopped(session);
    }

    // The "width" or "height" of the picture an inspection sends.
    static int frameSide(const json::Json& reply, const char* side) {
        const auto frame = json::optional(reply, "frame");
        return frame ? json::requireInteger<int>(*frame, side) : 0;
    }

    // The session goes on: nothing from it while it would have found the window again, and
    // then a listing.
    static void expectStillSharing(Child& session, const std::string& windowRef, int seq, json::Json* reply = nullptr) {
        const auto early = nextMessage(session, kSettled);
        EXPECT_FALSE(early) << "the session said " << json::dump(*early);
        EXPECT_FALSE(inspect(session, windowRef, seq, reply).empty());
    }

    std::string windowTitle(xcb_window_t window) {
        const auto name = runTool("/usr/bin/xdotool", {"getwindowname", std::to_string(window)});
        return name.output.substr(0, name.output.find('\n'));
    }

    // gnome-text-editor with two windows of the same title and size, on screen and on the
    // accessibility bus; the second is opened as a user opens it.
    DesktopApp twoEditorWindows(std::vector<xcb_window_t>& windows) {
        auto editor = startApp(kTextEditor, {"--standalone"}, "org.gnome.TextEditor");
        EXPECT_TRUE(runTool("/usr/bin/xdotool", {"key", "ctrl+shift+n"}).exitedWith(0));
        EXPECT_TRUE(waitForX([&] {
            windows = windowsOf(editor.pid());
            return windows.size() == 2 && viewable(windows[0]) && viewable(windows[1]);
        }));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (accessibleWindowCount(editor.pid()) < 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(accessibleWindowCount(editor.pid()), 2);
        if (windows.size() == 2) {
            EXPECT_EQ(windowTitle(windows[0]), windowTitle(windows[1]));
            auto* first = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, windows[0]), nullptr);
            auto* second = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, windows[1]), nullptr);
            EXPECT_TRUE(first && second && first->width == second->width && first->height == second->height);
            std::free(first);
            std::free(second);
        }
        return editor;
    }

    bool activate(xcb_window_t window) {
        watch(window, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE);
        return runTool("/usr/bin/xdotool", {"windowactivate", std::to_string(window)}).exitedWith(0) &&
               waitForX([&] { return focusWithin(window); });
    }

    // Types `text` into `window` at a typist's pace and waits until its title shows it.
    bool typeInto(xcb_window_t window, const std::string& text) {
        if (!activate(window)) return false;
        // Into the text: the editor's page, in its window's upper half (the sharing panel may
        // cover the lower).
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, window), nullptr);
        if (!geometry) return false;
        const std::string x = std::to_string(geometry->width / 2), y = std::to_string(geometry->height / 4);
        std::free(geometry);
        if (!runTool("/usr/bin/xdotool",
                     {"mousemove", "--sync", "--window", std::to_string(window), x, y, "click", "1"})
                 .exitedWith(0) ||
            !runTool("/usr/bin/xdotool", {"type", "--delay", "60", text}).exitedWith(0)) {
            return false;
        }
        return waitForX([&] { return windowTitle(window).rfind(text, 0) == 0; });
    }

    // Waits until the application shows nothing the listing would title `title`: a page put
    // away, or a scroll bar a freshly shown window has found it does not need.
    bool waitUntilHidden(pid_t pid, const std::string& title) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (shownAs(pid, title) != std::optional<std::size_t>(0)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(ToolkitAppsTest, aGtkFourCalculatorsButtonsAreNamedAsShownAndPressable) {
    auto calculator = startApp(kCalculator, {}, "org.gnome.Calculator");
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
    auto calculator = startApp(kCalculator, {}, "org.gnome.Calculator");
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
        {"GTK 3 stack", kWidgetFactory, "org.gtk.WidgetFactory", {kHorizontalScrollBar}, "togglebutton", "Page 2"},
        {"Qt 5 tab widget", kQt5Settings, "qt5ct", {"Create  fonts.conf", "Remove fonts.conf"}, "Default", "Fonts"},
    };
    for (const auto& tabbed : cases) {
        SCOPED_TRACE(tabbed.name);
        auto app = startApp(tabbed.program, {}, tabbed.bundleID);
        std::unique_ptr<Child> session;
        const auto ready = share(session, app, true);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        const std::string windowRef = json::requireString(ready, "windowRef");
        // What is hidden is hidden by the application's own account first: a window just shown
        // may still be laying itself out, with scroll bars it has not yet found unneeded.
        for (const auto& title : tabbed.hidden) {
            ASSERT_TRUE(waitUntilHidden(app.pid(), title)) << title << " is shown in a window of " << sizeOf(app.window);
        }
        const auto listed = inspect(*session, windowRef, 1);
        ASSERT_FALSE(listed.empty());
        for (const auto& title : tabbed.hidden) EXPECT_EQ(find(listed, title), nullptr) << title << " is listed";
        const Listed* first = find(listed, tabbed.onFirstPage);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(first->canClick);
        const Listed* other = find(listed, tabbed.otherPage);
        ASSERT_NE(other, nullptr);
        // The user shows the other page; the first one's control is hidden now.
        ASSERT_GT(shownAs(app.pid(), tabbed.onFirstPage).value_or(0), 0u) << tabbed.onFirstPage << " is not shown";
        ASSERT_TRUE(clickAsUser(app.window, *other));
        ASSERT_TRUE(waitUntilHidden(app.pid(), tabbed.onFirstPage)) << tabbed.onFirstPage << " is still shown";
        send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", first->ref}});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
        app.process->kill(SIGTERM);
        app.process->waitExit(std::chrono::seconds(5));
    }
}

// GTK 4 keeps a stack page the user has left "visible", with the size it had: only the window
// knows it no longer shows it.
TEST_F(ToolkitAppsTest, aGtkFourPageTheUserHasLeftIsNeitherListedNorPressable) {
    auto clocks = startApp(kClocks, {}, "org.gnome.clocks");
    std::unique_ptr<Child> session;
    const auto ready = share(session, clocks, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const std::string windowRef = json::requireString(ready, "windowRef");
    int seq = 0;
    // World first. Its button reads as its label does: GTK 4 names it "_Add World Clock Add World Clock".
    auto listed = listUntil(*session, windowRef, seq, [](const std::vector<Listed>& controls) {
        return find(controls, "Add World Clock", "AXButton") != nullptr;
    });
    ASSERT_NE(find(listed, "Add World Clock", "AXButton"), nullptr) << titles(listed);
    for (const auto& control : listed) EXPECT_EQ(control.title.find('_'), std::string::npos) << control.title;
    EXPECT_EQ(find(listed, "Start", "AXButton"), nullptr);
    const Listed* stopwatch = find(listed, "Stopwatch", "AXRadioButton");
    ASSERT_NE(stopwatch, nullptr);

    // The user shows the stopwatch: World's controls keep their place but are no longer seen.
    ASSERT_TRUE(clickAsUser(clocks.window, *stopwatch));
    listed = listUntil(*session, windowRef, seq, [](const std::vector<Listed>& controls) {
        return find(controls, "Start", "AXButton") != nullptr;
    });
    ASSERT_NE(find(listed, "Start", "AXButton"), nullptr) << titles(listed);
    EXPECT_EQ(find(listed, "Add World Clock"), nullptr) << "a page the user left is listed";
    const Listed start = *find(listed, "Start", "AXButton");
    EXPECT_TRUE(start.canClick);
    const Listed* world = find(listed, "World", "AXRadioButton");
    ASSERT_NE(world, nullptr);

    // The user goes back to World; the stopwatch's Start listed before is not pressed.
    ASSERT_TRUE(clickAsUser(clocks.window, *world));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!selectedTab(clocks.pid(), "World")) {
        ASSERT_LT(Clock::now(), deadline) << "World never became the shown page";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(clickListed(*session, windowRef, ++seq, start), "stopped WINDOW_AX_STALE_REF");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

// GTK 3 leaves the controls of a collapsed expander "showing", 1x1 in the window's corner.
TEST_F(ToolkitAppsTest, aCollapsedPartsControlsAreNeitherListedNorPressable) {
    // A sound server of the test's own, in the runtime folder the applications look in.
    Child pulse(kPulseAudio,
                {"--daemonize=no", "-n", "--load=module-null-sink", "--load=module-native-protocol-unix",
                 "--exit-idle-time=-1", "--use-pid-file=no"},
                environment());
    const std::string socket = m_config.path() + "/pulse/native";
    const auto started = Clock::now() + std::chrono::seconds(20);
    struct stat info{};
    while (::stat(socket.c_str(), &info) != 0) {
        ASSERT_LT(Clock::now(), started) << "PulseAudio did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Its output devices, the one null output with its "Advanced" part collapsed.
    auto volume = startApp(kVolumeControl, {"--tab=3"}, "org.pulseaudio.pavucontrol");
    std::unique_ptr<Child> session;
    const auto ready = share(session, volume, false);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const std::string windowRef = json::requireString(ready, "windowRef");
    int seq = 0;
    auto listed = listUntil(*session, windowRef, seq, [](const std::vector<Listed>& controls) {
        return find(controls, "Advanced", "AXCheckBox") != nullptr;
    });
    ASSERT_NE(find(listed, "Advanced", "AXCheckBox"), nullptr) << titles(listed);
    const std::vector<std::string> codecs{"AAC", "AC-3", "DTS", "E-AC-3", "MPEG"};
    for (const auto& codec : codecs) EXPECT_EQ(find(listed, codec), nullptr) << codec << " is listed while folded away";

    // The user opens it: the codecs are shown, and listed.
    ASSERT_TRUE(clickWhereReported(volume.pid(), "Advanced")) << "clicked at " << m_lastClick;
    listed = listUntil(*session, windowRef, seq, [&codecs](const std::vector<Listed>& controls) {
        return std::all_of(codecs.begin(), codecs.end(),
                           [&controls](const std::string& codec) { return find(controls, codec, "AXCheckBox"); });
    });
    for (const auto& codec : codecs) {
        ASSERT_NE(find(listed, codec, "AXCheckBox"), nullptr) << titles(listed) << "\nclicked at " << m_lastClick;
    }
    const Listed aac = *find(listed, "AAC", "AXCheckBox");
    ASSERT_TRUE(aac.canClick);

    // The user folds it again; the AAC listed while it was open is not pressed.
    ASSERT_TRUE(clickWhereReported(volume.pid(), "Advanced")) << "clicked at " << m_lastClick;
    const auto folded = [&] {
        std::optional<accessibility::Rect> window;
        const auto places = placesOf(volume.pid(), window);
        // Folded again, GTK 3 keeps its place but says it no longer shows it; the input devices'
        // page has an AAC of its own, folded all along.
        return std::none_of(places.begin(), places.end(), [](const Placed& element) {
            return element.title == "AAC" && element.showing && (!element.frame || element.frame->width > 1);
        });
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!folded()) {
        ASSERT_LT(Clock::now(), deadline) << "Advanced never folded; clicked at " << m_lastClick;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(clickListed(*session, windowRef, ++seq, aac), "stopped WINDOW_AX_STALE_REF");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

// GTK 3 keeps the rows of a tree view scrolled out of sight "showing", placed at (-2^31, -2^31).
TEST_F(ToolkitAppsTest, rowsScrolledOutOfViewAreNotListed) {
    auto demo = startApp(kGtk3Demo, {}, "org.gtk.Demo");
    std::unique_ptr<Child> session;
    const auto ready = share(session, demo, false);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const auto listed = inspect(*session, json::requireString(ready, "windowRef"), 1);
    std::optional<accessibility::Rect> window;
    const auto places = placesOf(demo.pid(), window);
    ASSERT_TRUE(window);
    std::set<std::string> inView, outOfView;
    for (const auto& element : places) {
        if (element.role != "AXCell" || element.title.find_first_not_of(' ') == std::string::npos || !element.frame) {
            continue;
        }
        const auto& f = *element.frame;
        const bool seen = f.width > 1 && f.height > 1 && f.x < window->x + window->width && window->x < f.x + f.width &&
                          f.y < window->y + window->height && window->y < f.y + f.height;
        (seen ? inView : outOfView).insert(element.title);
    }
    for (const auto& title : inView) {
        if (outOfView.count(title)) continue;
        EXPECT_NE(find(listed, title, "AXCell"), nullptr) << title << " is in view but not listed";
    }
    for (const auto& title : outOfView) {
        if (inView.count(title)) continue;
        EXPECT_EQ(find(listed, title, "AXCell"), nullptr) << title << " is out of view but listed";
    }
    // The demo list is longer than its window.
    EXPECT_GT(inView.size(), 5u);
    EXPECT_GT(outOfView.size(), 5u);
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, aPreviewOutlastsADragLikeResizeOfItsGtkFourWindow) {
    auto clocks = startApp(kClocks, {}, "org.gnome.clocks");
    std::unique_ptr<Child> session;
    const auto ready = share(session, clocks, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const std::string windowRef = json::requireString(ready, "windowRef");
    json::Json before;
    ASSERT_FALSE(inspect(*session, windowRef, 1, &before).empty());
    auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, clocks.window), nullptr);
    ASSERT_NE(geometry, nullptr);
    const int width = geometry->width, height = geometry->height;
    std::free(geometry);
    // The way a border drag resizes: twelve steps, 60 ms apart.
    std::vector<std::string> drag;
    for (int step = 1; step <= 12; ++step) {
        if (step > 1) drag.insert(drag.end(), {"sleep", "0.06"});
        drag.insert(drag.end(), {"windowsize", std::to_string(clocks.window), std::to_string(width + 10 * step),
                                 std::to_string(height + 25 * step)});
    }
    ASSERT_TRUE(runTool("/usr/bin/xdotool", drag).exitedWith(0));
    json::Json after;
    expectStillSharing(*session, windowRef, 2, &after);
    // The picture is of the resized window, now taller for its width.
    EXPECT_GT(frameSide(after, "height"), frameSide(before, "height"));
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, aPreviewOutlastsTheTitleItsWindowTakesFromWhatTheUserTypes) {
    auto editor = startApp(kTextEditor, {"--standalone"}, "org.gnome.TextEditor");
    std::unique_ptr<Child> session;
    const auto ready = share(session, editor, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const std::string windowRef = json::requireString(ready, "windowRef");
    // The editor names its window after the first line.
    ASSERT_TRUE(typeInto(editor.window, "Shopping list")) << windowTitle(editor.window);
    expectStillSharing(*session, windowRef, 1);
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, aPreviewWaitsForTheNamesToAgreeAgainButNotForever) {
    auto editor = startApp(kTextEditor, {"--standalone"}, "org.gnome.TextEditor");
    std::unique_ptr<Child> session;
    const auto ready = share(session, editor, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    const std::string windowRef = json::requireString(ready, "windowRef");
    const std::string title = windowTitle(editor.window);
    const std::string window = std::to_string(editor.window);
    // The X title and the accessible name disagree for a while, as they do while the toolkit
    // renames its window, and then agree again.
    // Each change its own xdotool: its "sleep" would hold back a rename it has not yet sent.
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"set_window", "--name", "Renamed", window}).exitedWith(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // how long they disagree, not a wait
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"set_window", "--name", title, window}).exitedWith(0));
    expectStillSharing(*session, windowRef, 1);
    // A disagreement that lasts ends the sharing.
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"set_window", "--name", "Renamed", window}).exitedWith(0));
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_TARGET_CHANGED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(ToolkitAppsTest, windowsOfTheSameTitleAndSizeAreEachOfferedAndSharedAsThemselves) {
    std::vector<xcb_window_t> windows;
    auto editor = twoEditorWindows(windows);
    ASSERT_EQ(windows.size(), 2u);
    std::vector<std::uint32_t> shared;
    for (const auto& keys : {kAllow, kAllowSecond}) {
        // The user was last in one of them.
        ASSERT_TRUE(activate(windows[1]));
        std::unique_ptr<Child> session;
        const auto ready = share(session, editor, true, keys);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        const auto number = json::requireInteger<std::uint32_t>(ready, "nativeWindowId");
        EXPECT_TRUE(number == windows[0] || number == windows[1]) << number;
        shared.push_back(number);
        if (shared.size() == 2) {
            // The shared window is the one pictured: its title follows what is typed into that
            // X window, and the session keeps it.
            ASSERT_TRUE(typeInto(number, "Pairs")) << windowTitle(number);
            expectStillSharing(*session, json::requireString(ready, "windowRef"), 1);
        }
        session->kill(SIGTERM);
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    EXPECT_NE(shared[0], shared[1]);
}

TEST_F(ToolkitAppsTest, windowsThatCannotBeToldApartEndThePreviewAsUnavailableNotDeclined) {
    std::vector<xcb_window_t> windows;
    auto editor = twoEditorWindows(windows);
    ASSERT_EQ(windows.size(), 2u);
    // Neither is active: nothing tells which X window shows which.
    auto other = openWindow("none", "", "other", "Other", 300, 200, "ff0000");
    ASSERT_TRUE(activate(other.id));
    std::unique_ptr<Child> session;
    start(session, editor, true);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_PREVIEW_UNAVAILABLE");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace vessik::test
