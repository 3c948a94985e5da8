#pragma once

// The private X server with a window manager (openbox) and the grant record, for the modes that
// show alerts and act on other applications' windows; keys reach the alerts through xdotool.
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers/viewcaster/StreamHarness.h"
#include "platform/proc/ProcFs.h"

namespace vessik::test {

// One of target_test_window's windows, in its own process.
struct TestWindow {
    std::unique_ptr<Child> process;
    xcb_window_t id = 0;
    pid_t pid() const { return process->pid(); }
    // As a caller names the process: its start time from /proc, in milliseconds since 1970.
    std::int64_t launchMs() const {
        const auto identity = proc::ProcFs().identity(pid());
        return identity ? identity->startSeconds * 1000 + identity->startMicroseconds / 1000 : 0;
    }
};

class WindowManagerTest : public XvfbStreamTest {
protected:
    WindowManagerTest() { m_screenGeometry = "1920x1080x24"; }

    void SetUp() override {
        XvfbStreamTest::SetUp();
        if (HasFatalFailure()) return;
        m_windowManager =
            std::make_unique<Child>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                    std::vector<std::string>{"DISPLAY=" + m_display, "HOME=" + m_config.path(),
                                                             "XDG_CONFIG_HOME=" + m_config.path()});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!windowManagerReady()) {
            ASSERT_LT(Clock::now(), deadline) << "openbox did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // openbox announces itself before it takes requests; a window mapped in between is lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    void TearDown() override {
        m_windowManager.reset();
        XvfbStreamTest::TearDown();
    }

    bool windowManagerReady() {
        auto* reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, m_screen->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        const bool ready = reply && xcb_get_property_value_length(reply) == 4;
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
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const auto list = clientList();
            if (std::find(list.begin(), list.end(), window.id) != list.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Let the window manager finish placing it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return window;
    }

    // Finds the alert by its title, gives it the focus and types `keys` into it.
    bool typeIntoAlert(const std::string& title, const std::vector<std::string>& keys) {
        // Only a mapped alert can be activated; one still being mapped would fail the activation.
        // xdotool's search gives up when a window it walks goes away (the last alert's, a moment
        // after its process ended), so a failed search is asked again.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        auto found = runTool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
        while ((!found.exitedWith(0) || found.output.empty()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            found = runTool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
        }
        if (!found.exitedWith(0) || found.output.empty()) return false;
        const std::string id = found.output.substr(0, found.output.find('\n'));
        std::vector<std::string> arguments{"windowactivate", "--sync", id, "key", "--delay", "50"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        return runTool("/usr/bin/xdotool", arguments).exitedWith(0);
    }

    // The title of the alert on screen, found by viewcaster's window class.
    std::string alertTitle() {
        const auto found = runTool("/usr/bin/xdotool", {"search", "--sync", "--classname", "viewcaster"});
        if (!found.exitedWith(0) || found.output.empty()) return {};
        const std::string id = found.output.substr(0, found.output.find('\n'));
        const auto name = runTool("/usr/bin/xdotool", {"getwindowname", id});
        return name.output.substr(0, name.output.find('\n'));
    }

    std::unique_ptr<Child> m_windowManager;
};

}  // namespace vessik::test
