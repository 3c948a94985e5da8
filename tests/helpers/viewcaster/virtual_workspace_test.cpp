#include <signal.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "helpers/viewcaster/PrivateXServer.h"
#include "helpers/viewcaster/VirtualWorkspace.h"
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

    static std::string nameFor(pid_t pid) { return "Vessik Remote Desktop " + std::to_string(pid); }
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
