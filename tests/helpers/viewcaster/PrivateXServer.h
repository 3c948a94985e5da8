#pragma once

// A private X server for tests: Xvfb wider than the physical screen it pretends to have (one
// 1920x1080 monitor "PHYSICAL" on the left, the right half of the framebuffer spare), and the
// fixture's own connection, which keeps the server from resetting when other clients go.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/Environment.h"
#include "common/UniqueFd.h"
#include "support/SpawnedProcess.h"

namespace vessik::test {

using Clock = std::chrono::steady_clock;

// A child with pipes on its standard input and output, standard error on /dev/null (or the test's
// own) and extra environment; killed and reaped at the end, and killed by the kernel should the
// test process die first.
class Child : public SpawnedProcess {
public:
    Child(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment = {},
          int keepOpen = -1, Stream error = Stream::null)
        : SpawnedProcess(launchOf(program, std::move(arguments), environment, keepOpen, error)) {}

    // viewcaster with its diagnostics on the test's standard error, which a failure's output shows:
    // why a session ended is there and nowhere else.
    static std::unique_ptr<Child> viewcaster(const std::string& program, std::vector<std::string> arguments,
                                             std::vector<std::string> environment) {
        environment.push_back("QT_LOGGING_RULES=vessik.viewcaster=true");
        return std::make_unique<Child>(program, std::move(arguments), std::move(environment), -1, Stream::inherit);
    }

    int output() const { return outputPipe(); }
    void reap() { wait(); }

private:
    static ProcessLaunch launchOf(const std::string& program, std::vector<std::string> arguments,
                                  const std::vector<std::string>& environment, int keepOpen, Stream error) {
        ProcessLaunch launch;
        launch.argv = {program};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.environment = currentEnvironment();
        for (const auto& entry : environment) setEnvironmentEntry(*launch.environment, entry);
        launch.error = error;
        if (keepOpen >= 0) launch.keepOpen = {keepOpen};
        launch.killedWithTest = true;
        return launch;
    }
};

inline std::string readLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string line;
    char c = 0;
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd waiter{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiter, 1, static_cast<int>(left)) <= 0) return line;
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

inline ChildResult runTool(const std::string& program, std::vector<std::string> arguments) {
    ChildRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.timeout = std::chrono::seconds(10);
    return runChild(request);
}

class PrivateXServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
        m_xvfb =
            std::make_unique<Child>("/usr/bin/Xvfb",
                                    std::vector<std::string>{"-displayfd", std::to_string(writeEnd.get()), "-screen",
                                                             "0", m_screenGeometry, "-nolisten", "tcp", "-noreset"},
                                    std::vector<std::string>{}, writeEnd.get());
        ASSERT_GT(m_xvfb->pid(), 0);
        writeEnd.reset();
        const std::string number = readLine(readEnd.get());
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        m_x = xcb_connect(m_display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_x), 0);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        // xrandr's monitor outlives xrandr itself because the server does not reset.
        ASSERT_TRUE(
            runTool("/usr/bin/xrandr", {"--setmonitor", "PHYSICAL", "1920/509x1080/286+0+0", "screen"}).exitedWith(0));
    }

    // The server goes away as if it crashed; the fixture's connection breaks with it.
    void killServer() {
        ::kill(m_xvfb->pid(), SIGKILL);
        m_xvfb->reap();
    }

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            m_x, xcb_intern_atom(m_x, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t result = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return result;
    }

    void TearDown() override {
        if (m_x) xcb_disconnect(m_x);
        m_x = nullptr;
        m_xvfb.reset();
    }

    // Set in a fixture's constructor: a screen as wide as the physical one has no spare area.
    std::string m_screenGeometry = "3840x1080x24";
    std::unique_ptr<Child> m_xvfb;
    std::string m_display;
    xcb_connection_t* m_x = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

}  // namespace vessik::test
