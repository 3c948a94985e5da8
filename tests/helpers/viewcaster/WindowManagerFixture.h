#pragma once

// The private X server with a window manager (openbox) and the grant record, for the modes that
// show alerts and act on other applications' windows; keys reach the alerts through xdotool.
#include <poll.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers/viewcaster/StreamHarness.h"
#include "platform/proc/ProcFs.h"

namespace vessik::test {

// As a caller names a process: its start time from /proc, in milliseconds since 1970.
inline std::int64_t launchMsOf(pid_t pid) {
    const auto identity = proc::ProcFs().identity(pid);
    return identity ? identity->startSeconds * 1000 + identity->startMicroseconds / 1000 : 0;
}

// One of target_test_window's windows, in its own process.
struct TestWindow {
    std::unique_ptr<Child> process;
    xcb_window_t id = 0;
    pid_t pid() const { return process->pid(); }
    std::int64_t launchMs() const { return launchMsOf(pid()); }
};

class WindowManagerTest : public XvfbStreamTest {
protected:
    WindowManagerTest() { m_screenGeometry = "1920x1080x24"; }

    void SetUp() override {
        XvfbStreamTest::SetUp();
        if (HasFatalFailure()) return;
        // The client list, the active window and top-level maps wake waitForX.
        watch(m_screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        // openbox announces itself before it takes requests, and a window mapped in between is
        // lost. What it runs once started marks the root window, which wakes waitForX.
        m_windowManager = std::make_unique<Child>(
            "/usr/bin/openbox",
            std::vector<std::string>{"--sm-disable", "--startup",
                                     "/usr/bin/xprop -root -f _VESSIK_WM_STARTED 8s -set _VESSIK_WM_STARTED yes"},
            std::vector<std::string>{"DISPLAY=" + m_display, "HOME=" + m_config.path(),
                                     "XDG_CONFIG_HOME=" + m_config.path()});
        ASSERT_TRUE(waitForX([this] { return windowManagerReady(); })) << "openbox did not start";
    }

    void TearDown() override {
        m_windowManager.reset();
        XvfbStreamTest::TearDown();
    }

    bool windowManagerReady() {
        auto* reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, m_screen->root, atom("_VESSIK_WM_STARTED"), XCB_ATOM_STRING, 0, 4), nullptr);
        const bool ready = reply && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        return ready;
    }

    std::vector<xcb_window_t> clientList() {
        auto* reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, m_screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
        std::vector<xcb_window_t> list;
        if (reply) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
            list.assign(ids, ids + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return list;
    }

    // Starts a window and waits until the window manager lists it.
    TestWindow openWindow(const std::string& hint, const std::string& id, const std::string& className,
                          const std::string& title, int width, int height, const std::string& colour,
                          bool skipTaskbar = false) {
        std::vector<std::string> arguments{hint,  id, className, title, std::to_string(width), std::to_string(height),
                                           colour};
        if (skipTaskbar) arguments.push_back("skip-taskbar");
        TestWindow window;
        window.process = std::make_unique<Child>(builtProgram("target_test_window"), arguments,
                                                 std::vector<std::string>{"DISPLAY=" + m_display});
        const std::string line = readLine(window.process->output());
        EXPECT_FALSE(line.empty()) << "test window did not start";
        if (line.empty()) return window;
        window.id = static_cast<xcb_window_t>(std::stoul(line));
        watch(window.id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        // Placed and shown: listed by the window manager and viewable inside its frame.
        EXPECT_TRUE(waitForX([&] { return listed(window.id) && viewable(window.id); })) << "test window not shown";
        return window;
    }

    // The first window xdotool's search with `criteria` finds, once there is one; XCB_NONE when
    // none comes in time.
    xcb_window_t searchWindow(const std::vector<std::string>& criteria,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        xcb_window_t found = XCB_NONE;
        std::vector<std::string> arguments{"search"};
        arguments.insert(arguments.end(), criteria.begin(), criteria.end());
        // xdotool's search gives up when a window it walks goes away (the last alert's, a moment
        // after its process ended), --sync or not; the next change of the windows asks again.
        waitForX(
            [&] {
                const auto result = runTool("/usr/bin/xdotool", arguments);
                if (result.exitedWith(0) && !result.output.empty())
                    found = static_cast<xcb_window_t>(std::stoul(result.output.substr(0, result.output.find('\n'))));
                return found != XCB_NONE;
            },
            limit);
        return found;
    }

    // The first viewable window titled `title`, once there is one; XCB_NONE when none comes in time.
    xcb_window_t visibleWindow(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return searchWindow({"--onlyvisible", "--name", "^" + title + "$"}, limit);
    }

    // Finds the alert by its title, gives it the focus and types `keys` into it.
    ::testing::AssertionResult typeIntoAlert(const std::string& title, const std::vector<std::string>& keys) {
        // Only a mapped alert can be activated; one still being mapped would fail the activation.
        const xcb_window_t alert = visibleWindow(title);
        if (alert == XCB_NONE) return ::testing::AssertionFailure() << "no alert " << title;
        // xdotool types into whatever holds the input focus: a Tab typed before the alert held it
        // went elsewhere, and the space then pressed the refusing button. So the keys wait until
        // the server has given the alert the focus; the toolkit reads that focus change before
        // the keys, which reach it later on the same connection.
        watch(alert, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        if (!runTool("/usr/bin/xdotool", {"windowactivate", std::to_string(alert)}).exitedWith(0) ||
            !waitForX([&] { return focusWithin(alert); })) {
            return ::testing::AssertionFailure() << "the alert " << title << " never held the focus";
        }
        std::vector<std::string> arguments{"key", "--delay", "50"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        if (!runTool("/usr/bin/xdotool", arguments).exitedWith(0)) return ::testing::AssertionFailure() << "xdotool failed";
        return ::testing::AssertionSuccess();
    }

    // The title of the alert on screen, found by viewcaster's window class.
    std::string alertTitle() {
        const xcb_window_t found = searchWindow({"--classname", "viewcaster"});
        if (found == XCB_NONE) return {};
        const auto name = runTool("/usr/bin/xdotool", {"getwindowname", std::to_string(found)});
        return name.output.substr(0, name.output.find('\n'));
    }

    // Selects `mask` on another client's window too, so that its changes wake waitForX.
    void watch(xcb_window_t window, std::uint32_t mask) {
        xcb_change_window_attributes(m_x, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_x);
    }

    // Waits until `done` holds, asking again after each event of the fixture's connection (the
    // windows it watches) rather than after a fixed time; false when `limit` passes first.
    template <typename Condition>
    bool waitForX(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            // Events that came in while `done` waited for its replies are already queued.
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_x)) {
                std::free(event);
                changed = true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || xcb_connection_has_error(m_x)) return false;
            if (changed) continue;
            pollfd waiter{xcb_get_file_descriptor(m_x), POLLIN, 0};
            ::poll(&waiter, 1, static_cast<int>(left));
        }
        return true;
    }

    bool listed(xcb_window_t window) {
        const auto list = clientList();
        return std::find(list.begin(), list.end(), window) != list.end();
    }

    bool viewable(xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, window), nullptr);
        const bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return result;
    }

    xcb_window_t inputFocus() {
        auto* reply = xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }

    // The input focus is on `window` or on a window inside it.
    bool focusWithin(xcb_window_t window) {
        for (xcb_window_t at = inputFocus(); at != XCB_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT;) {
            if (at == window) return true;
            auto* tree = xcb_query_tree_reply(m_x, xcb_query_tree(m_x, at), nullptr);
            at = tree && tree->parent != tree->root ? tree->parent : XCB_NONE;
            std::free(tree);
        }
        return false;
    }

    std::unique_ptr<Child> m_windowManager;
};

}  // namespace vessik::test
