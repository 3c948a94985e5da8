#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "helpers/viewcaster/PrivateXServer.h"
#include "helpers/viewcaster/VirtualWorkspace.h"
#include "helpers/viewcaster/WorkspaceMonitors.h"
#include "platform/proc/ProcFs.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

class VirtualWorkspaceTest : public test::PrivateXServerTest {
protected:
    void SetUp() override {
        PrivateXServerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(listing(), "Monitors: 1\n 0: PHYSICAL 1920/509x1080/286+0+0  screen\n");
    }

    static std::string listing() {
        const auto result = test::runTool("/usr/bin/xrandr", {"--listmonitors"});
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
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, m_screen->root), nullptr);
        std::pair<int, int> size{geometry ? geometry->width : 0, geometry ? geometry->height : 0};
        std::free(geometry);
        return size;
    }

    // The start of the monitor name of a workspace made by `pid` (its start time follows).
    static std::string nameFor(pid_t pid) { return "Vessik Remote Desktop " + std::to_string(pid) + " "; }

    // The listing's line of that workspace; empty when it is not listed.
    static std::string lineOf(const std::string& listed, pid_t pid) {
        const auto at = listed.find(nameFor(pid));
        if (at == std::string::npos) return {};
        return listed.substr(at, listed.find('\n', at) - at);
    }
    static bool placedAt(const std::string& line, const std::string& geometry) {
        return line.find(" " + geometry) != std::string::npos;
    }
};

TEST_F(VirtualWorkspaceTest, createsListsAndReleasesItsMonitor) {
    EXPECT_EQ(vessik_workspace_supported(), 1);
    std::uint32_t id = 0;
    void* workspace = vessik_workspace_create(0, &id, 60);
    ASSERT_NE(workspace, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(atomName(id), workspaceMonitorNameForThisProcess()) << "the display id is the monitor's name";
    EXPECT_EQ(atomName(id).rfind(nameFor(::getpid()), 0), 0u) << atomName(id);
    const std::string listed = listing();
    EXPECT_TRUE(placedAt(lineOf(listed, ::getpid()), "1920/509x1080/286+1920+0")) << listed;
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
        test::Child holder(test::builtProgram("viewcaster_workspace_holder"),
                           explicitRelease ? std::vector<std::string>{"--release"} : std::vector<std::string>{});
        const std::string id = test::readLine(holder.output());
        ASSERT_FALSE(id.empty() || id == "none") << "holder could not create a workspace";
        EXPECT_NE(listing().find(nameFor(holder.pid())), std::string::npos);
        holder.closeInput();
        EXPECT_EQ(holder.waitExit(std::chrono::seconds(10)), 0);
        EXPECT_EQ(listing().find("Vessik"), std::string::npos)
            << (explicitRelease ? "after release" : "after a plain exit");
    }
}

TEST_F(VirtualWorkspaceTest, killedCreatorsMonitorIsRemovedAtTheNextCreate) {
    test::Child holder(test::builtProgram("viewcaster_workspace_holder"), {});
    const std::string line = test::readLine(holder.output());
    ASSERT_FALSE(line.empty() || line == "none");
    const pid_t killed = holder.pid();
    ::kill(killed, SIGKILL);
    holder.reap();
    ASSERT_TRUE(placedAt(lineOf(listing(), killed), "1920/509x1080/286+1920+0"))
        << "the server kept no stale monitor; nothing to clean";

    std::uint32_t id = 0;
    void* workspace = vessik_workspace_create(0, &id, 60);
    ASSERT_NE(workspace, nullptr);
    const std::string listed = listing();
    EXPECT_EQ(listed.find(nameFor(killed)), std::string::npos) << listed;
    EXPECT_TRUE(placedAt(lineOf(listed, ::getpid()), "1920/509x1080/286+1920+0"))
        << "the new workspace must take the freed space: " << listed;
    vessik_workspace_release(workspace);
    EXPECT_EQ(listing().find("Vessik"), std::string::npos);
}

// Liveness is the creator's /proc identity: a zombie and a reused pid count as gone, so their
// monitors are removed; a live creator's is kept.
TEST_F(VirtualWorkspaceTest, staleMonitorsAreThoseOfZombiesAndReusedPids) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::close(gate[1]);
        char byte;
        [[maybe_unused]] auto n = ::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    const auto identity = proc::ProcFs().identity(zombie);
    ASSERT_TRUE(identity);
    ::close(gate[1]);  // the child ends and stays a zombie until reaped below
    const auto whileAlive = [&](const proc::ProcessIdentity& id) {
        char micros[8];
        std::snprintf(micros, sizeof micros, "%06d", id.startMicroseconds);
        return nameFor(id.pid) + std::to_string(id.startSeconds) + "." + micros;
    };
    for (int tries = 0; tries < 200 && proc::ProcFs().identity(zombie); ++tries) ::usleep(10000);

    const auto self = proc::ProcFs().identity(::getpid());
    ASSERT_TRUE(self);
    auto reused = *self;
    reused.startSeconds -= 1;  // our pid, but another process's start: the pid was reused
    const struct {
        const char* what;
        std::string name;
        WorkspaceOwner owner;
    } cases[] = {
        {"zombie", whileAlive(*identity), WorkspaceOwner::gone},
        {"reused pid", whileAlive(reused), WorkspaceOwner::gone},
        {"live creator", whileAlive(*self), WorkspaceOwner::alive},
        {"not a workspace", "PHYSICAL", WorkspaceOwner::notWorkspace},
        {"pid without start time", "Vessik Remote Desktop " + std::to_string(::getpid()), WorkspaceOwner::notWorkspace},
    };
    int offset = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(workspaceOwner(c.name), c.owner) << c.what;
        if (c.owner == WorkspaceOwner::notWorkspace) continue;
        const std::string geometry = "100/26x100/26+" + std::to_string(offset) + "+0";
        offset += 100;
        ASSERT_TRUE(test::runTool("/usr/bin/xrandr", {"--setmonitor", c.name, geometry, "none"}).exitedWith(0))
            << c.what;
    }
    EXPECT_EQ(removeStaleWorkspaces(), 2);
    const std::string listed = listing();
    EXPECT_EQ(listed.find(whileAlive(*identity)), std::string::npos) << listed;
    EXPECT_EQ(listed.find(whileAlive(reused)), std::string::npos) << listed;
    EXPECT_NE(listed.find(whileAlive(*self)), std::string::npos) << listed;
    ::waitpid(zombie, nullptr, 0);
}

// The probe answers yes only where creation then succeeds.
class FullScreenWorkspaceTest : public VirtualWorkspaceTest {
protected:
    FullScreenWorkspaceTest() { m_screenGeometry = "1920x1080x24"; }
};

TEST_F(FullScreenWorkspaceTest, probeAndCreationAgreeWhenTheScreenCannotGrow) {
    EXPECT_EQ(vessik_workspace_supported(), 0);
    std::uint32_t id = 0;
    EXPECT_EQ(vessik_workspace_create(0, &id, 60), nullptr);
    EXPECT_EQ(listing().find("Vessik"), std::string::npos);
}

TEST_F(VirtualWorkspaceTest, probeCountsTheSpaceOfADeadWorkspaceAsFree) {
    test::Child holder(test::builtProgram("viewcaster_workspace_holder"), {});
    const std::string line = test::readLine(holder.output());
    ASSERT_FALSE(line.empty() || line == "none");
    EXPECT_EQ(vessik_workspace_supported(), 0) << "a live workspace fills the spare area";
    ::kill(holder.pid(), SIGKILL);
    holder.reap();
    EXPECT_EQ(vessik_workspace_supported(), 1);
    std::uint32_t id = 0;
    void* workspace = vessik_workspace_create(0, &id, 60);
    EXPECT_NE(workspace, nullptr);
    vessik_workspace_release(workspace);
}

}  // namespace
}  // namespace vessik
