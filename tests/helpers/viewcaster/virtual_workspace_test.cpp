#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/UniqueFd.h"
#include "helpers/viewcaster/VirtualWorkspace.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

// A child with pipes on its standard input and output; killed and reaped at the end, and killed
// by the kernel should this test process die first (no Xvfb outlives a crashed test).
class Spawned {
public:
    Spawned(const std::string& program, std::vector<std::string> arguments, int keepOpen = -1) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_input.reset(in[1]);
        m_output.reset(out[0]);
        UniqueFd childIn(in[0]), childOut(out[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(childIn.get(), STDIN_FILENO);
            ::dup2(childOut.get(), STDOUT_FILENO);
            if (keepOpen >= 0) ::fcntl(keepOpen, F_SETFD, 0);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Spawned() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return m_pid; }
    int output() const { return m_output.get(); }
    void closeInput() { m_input.reset(); }
    int reap() {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_input;
    UniqueFd m_output;
};

// One line from a descriptor, or "" after ten seconds without one.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, 10000) <= 0) return "";
        if (::read(fd, &c, 1) != 1) return line;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// A private Xvfb wider than the physical screen it pretends to have: the output "screen" is
// shown as one 1920x1080 monitor, leaving the right half of the framebuffer free. The fixture's
// own connection keeps the server from resetting when the other clients go.
class VirtualWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
        m_xvfb = std::make_unique<Spawned>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", std::to_string(writeEnd.get()), "-screen", "0", "3840x1080x24",
                                     "-nolisten", "tcp", "-noreset"},
            writeEnd.get());
        ASSERT_GT(m_xvfb->pid(), 0);
        writeEnd.reset();
        const std::string number = readLine(readEnd.get());
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);

        m_x = xcb_connect(m_display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_x), 0);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
        showPhysicalScreen();
    }

    void TearDown() override {
        if (m_x) xcb_disconnect(m_x);
        m_xvfb.reset();
    }

    // xrandr's monitor outlives xrandr itself because the server does not reset.
    void showPhysicalScreen() {
        ChildRequest request;
        request.program = "/usr/bin/xrandr";
        request.arguments = {"--setmonitor", "PHYSICAL", "1920/509x1080/286+0+0", "screen"};
        request.timeout = std::chrono::seconds(10);
        ASSERT_TRUE(runChild(request).exitedWith(0));
        ASSERT_EQ(listing(), "Monitors: 1\n 0: PHYSICAL 1920/509x1080/286+0+0  screen\n");
    }

    static std::string listing() {
        ChildRequest request;
        request.program = "/usr/bin/xrandr";
        request.arguments = {"--listmonitors"};
        request.timeout = std::chrono::seconds(10);
        const auto result = runChild(request);
        EXPECT_TRUE(result.exitedWith(0));
        return result.output;
    }

    std::string atomName(std::uint32_t atom) {
        auto* reply = xcb_get_atom_name_reply(m_x, xcb_get_atom_name(m_x, atom), nullptr);
        if (!reply) return "";
        std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
        std::free(reply);
        return name;
    }

    std::pair<int, int> framebuffer() {
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, m_root), nullptr);
        std::pair<int, int> size{geometry ? geometry->width : 0, geometry ? geometry->height : 0};
        std::free(geometry);
        return size;
    }

    static std::string nameFor(pid_t pid) { return "Vessik Remote Desktop " + std::to_string(pid); }

    std::unique_ptr<Spawned> m_xvfb;
    std::string m_display;
    xcb_connection_t* m_x = nullptr;
    xcb_window_t m_root = 0;
};

TEST_F(VirtualWorkspaceTest, createsListsAndReleasesItsMonitor) {
    EXPECT_EQ(vessik_workspace_supported(), 1);
    std::uint32_t id = 0;
    void* workspace = vessik_workspace_create(0, &id, 60);
    ASSERT_NE(workspace, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(atomName(id), nameFor(::getpid())) << "the display id is the monitor's name";
    const std::string listed = listing();
    EXPECT_NE(listed.find(nameFor(::getpid()) + " 1920/509x1080/286+1920+0"), std::string::npos) << listed;
    EXPECT_NE(listed.find("PHYSICAL 1920/509x1080/286+0+0"), std::string::npos) << "the primary display changed";

    std::uint32_t second = 0;
    EXPECT_EQ(vessik_workspace_create(0, &second, 60), nullptr) << "a second workspace would replace the first";
    EXPECT_EQ(second, 0u);
    EXPECT_NE(listing().find(nameFor(::getpid())), std::string::npos);

    vessik_workspace_release(workspace);
    EXPECT_EQ(listing(), "Monitors: 1\n 0: PHYSICAL 1920/509x1080/286+0+0  screen\n");
    EXPECT_EQ(framebuffer(), (std::pair{3840, 1080}));
    vessik_workspace_release(nullptr);
}

TEST_F(VirtualWorkspaceTest, failuresGiveNullAndLeaveNoMonitor) {
    struct Case {
        const char* name;
        std::int32_t hiDPI;
        double refreshRate;
    };
    const Case cases[] = {
        {"high resolution needs more framebuffer than the server has", 1, 60},
        {"no refresh rate", 0, 0},
        {"refresh rate not a number", 0, std::nan("")},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 99;
        EXPECT_EQ(vessik_workspace_create(c.hiDPI, &id, c.refreshRate), nullptr) << c.name;
        EXPECT_EQ(id, 0u) << c.name;
        EXPECT_EQ(listing().find("Vessik"), std::string::npos) << c.name;
    }
    EXPECT_EQ(vessik_workspace_create(0, nullptr, 60), nullptr);
    EXPECT_EQ(listing().find("Vessik"), std::string::npos);
}

TEST_F(VirtualWorkspaceTest, withoutADisplayNothingIsSupportedOrTouched) {
    ::unsetenv("DISPLAY");
    EXPECT_EQ(vessik_workspace_supported(), 0);
    std::uint32_t id = 77;
    EXPECT_EQ(vessik_workspace_create(0, &id, 60), nullptr);
    EXPECT_EQ(id, 77u);
}

TEST_F(VirtualWorkspaceTest, endingProcessGivesItsMonitorBack) {
    for (const bool explicitRelease : {true, false}) {
        Spawned holder(test::builtProgram("viewcaster_workspace_holder"),
                       explicitRelease ? std::vector<std::string>{"--release"} : std::vector<std::string>{});
        const std::string id = readLine(holder.output());
        ASSERT_FALSE(id.empty() || id == "none") << "holder could not create a workspace";
        EXPECT_NE(listing().find(nameFor(holder.pid())), std::string::npos);
        holder.closeInput();
        const int status = holder.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(listing().find("Vessik"), std::string::npos)
            << (explicitRelease ? "after release" : "after a plain exit");
    }
}

TEST_F(VirtualWorkspaceTest, killedCreatorsMonitorIsRemovedAtTheNextCreate) {
    Spawned holder(test::builtProgram("viewcaster_workspace_holder"), {});
    const std::string line = readLine(holder.output());
    ASSERT_FALSE(line.empty() || line == "none");
    const pid_t killed = holder.pid();
    ::kill(killed, SIGKILL);
    holder.reap();
    ASSERT_NE(listing().find(nameFor(killed) + " 1920/509x1080/286+1920+0"), std::string::npos)
        << "the server kept no stale monitor; nothing to clean";

    std::uint32_t id = 0;
    void* workspace = vessik_workspace_create(0, &id, 60);
    ASSERT_NE(workspace, nullptr);
    const std::string listed = listing();
    EXPECT_EQ(listed.find(nameFor(killed)), std::string::npos) << listed;
    EXPECT_NE(listed.find(nameFor(::getpid()) + " 1920/509x1080/286+1920+0"), std::string::npos)
        << "the new workspace must take the freed space: " << listed;
    vessik_workspace_release(workspace);
    EXPECT_EQ(listing().find("Vessik"), std::string::npos);
}

}  // namespace
}  // namespace vessik
