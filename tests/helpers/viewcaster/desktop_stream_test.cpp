#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "helpers/viewcaster/StreamHarness.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xd02020, kBlue = 0x2040d0, kGreen = 0x20c040;

class DesktopStreamTest : public XvfbStreamTest {
protected:
    // Every JSON message up to the end of the output; video is skipped.
    static std::vector<json::Json> remainingMessages(Child& child, std::chrono::milliseconds limit = 5s) {
        std::vector<json::Json> messages;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto frame = readFrame(
                child.output(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!frame) break;
            if (frame->kind == 0) messages.push_back(frame->message());
        }
        return messages;
    }

    static std::string monitors() { return runTool("/usr/bin/xrandr", {"--listmonitors"}).output; }

    // The display list entry with this id; null when absent.
    static json::Json entry(const json::Json& displays, const json::Json& id) {
        for (const auto& display : displays) {
            if (display["id"] == id) return display;
        }
        return nullptr;
    }
};

// A screen as wide as its one physical monitor: there is no room for a workspace and Xvfb
// cannot grow its framebuffer.
class FullScreenStreamTest : public DesktopStreamTest {
protected:
    FullScreenStreamTest() { m_screenGeometry = "1920x1080x24"; }
};

TEST_F(DesktopStreamTest, streamsPaintedColoursKeyFrameFirstThenDeltasAndStopsOnceAtEndOfInput) {
    paint(0, 0, 960, 1080, kRed);
    paint(960, 0, 960, 1080, kBlue);
    paint(1920, 0, 1920, 1080, kGreen);  // beyond the shared display: must not show
    auto viewcaster = startViewcaster({});

    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["type"], "ready");
    EXPECT_EQ((*ready)["width"], 1920);
    EXPECT_EQ((*ready)["height"], 1080);
    EXPECT_EQ((*ready)["canTap"], false);
    EXPECT_EQ((*ready)["clientCursor"], false);
    EXPECT_EQ((*ready)["workspace16x9"], false);
    ASSERT_EQ((*ready)["displays"].size(), 1u);
    EXPECT_EQ((*ready)["displays"][0]["name"], "PHYSICAL");
    EXPECT_EQ((*ready)["displays"][0]["id"], (*ready)["displayId"]);

    Decoder decoder;
    ASSERT_TRUE(decoder.open());
    auto first = readFrame(viewcaster->output());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, 1) << "the first video frame must be a key frame";
    ASSERT_TRUE(decoder.decodePayload(first->payload));
    ASSERT_EQ(decoder.width(), 1920);
    EXPECT_TRUE(near(decoder.rgb(200, 700), {0xd0, 0x20, 0x20}));
    EXPECT_TRUE(near(decoder.rgb(1700, 700), {0x20, 0x40, 0xd0}));

    // A change on screen arrives as delta frames; once the screen is still, the last picture
    // shows the change.
    paint(100, 500, 400, 400, kGreen);
    int deltas = 0;
    bool sawGreen = false;
    for (const auto end = Clock::now() + 5s; Clock::now() < end && !sawGreen;) {
        const auto frame = readFrame(viewcaster->output(), 2s);
        ASSERT_TRUE(frame);
        if (frame->kind == 0) continue;
        deltas += frame->kind == 2;
        ASSERT_TRUE(decoder.decodePayload(frame->payload));
        sawGreen = near(decoder.rgb(300, 700), {0x20, 0xc0, 0x40});
    }
    EXPECT_GT(deltas, 0);
    EXPECT_TRUE(sawGreen);
    EXPECT_TRUE(near(decoder.rgb(700, 200), {0xd0, 0x20, 0x20}));

    viewcaster->closeInput();
    const auto closedAt = Clock::now();
    std::vector<json::Json> messages;
    while (auto frame = readFrame(viewcaster->output(), 2s)) {
        if (frame->kind == 0) messages.push_back(frame->message());
        else EXPECT_TRUE(messages.empty()) << "video after \"stopped\"";
    }
    const auto exitStatus = viewcaster->waitExit(1s);
    const auto elapsed = Clock::now() - closedAt;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "stopped");
    EXPECT_EQ(messages[0]["reason"], "DESKTOP_STOPPED");
    EXPECT_EQ(exitStatus, 0);
    EXPECT_LT(elapsed, 700ms);
}

TEST_F(DesktopStreamTest, stillScreenSendsNoFurtherVideo) {
    paint(0, 0, 1920, 1080, kBlue);
    auto viewcaster = startViewcaster({"--quality", "720", "30"});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["width"], 1280);
    EXPECT_EQ((*ready)["height"], 720);
    EXPECT_EQ((*ready)["fps"], 30);
    const auto first = readFrame(viewcaster->output());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, 1);
    Decoder decoder;
    ASSERT_TRUE(decoder.decodePayload(first->payload));
    EXPECT_EQ(decoder.width(), 1280);
    EXPECT_TRUE(near(decoder.rgb(640, 360), {0x20, 0x40, 0xd0}));
    // Nothing changes (the cursor stays put): at most the frames already in flight follow.
    int later = 0;
    while (readFrame(viewcaster->output(), 600ms)) ++later;
    EXPECT_LE(later, 1);

    // A key frame on request, although nothing changed.
    ASSERT_TRUE(viewcaster->write("{\"type\":\"keyframe\"}\n"));
    const auto asked = readFrame(viewcaster->output(), 3s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, 1);
}

TEST_F(DesktopStreamTest, removedDisplayStopsWithChangedAndAddedDisplayIsAnnounced) {
    auto viewcaster = startViewcaster({});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready");

    ASSERT_TRUE(
        runTool("/usr/bin/xrandr", {"--setmonitor", "SECOND", "1920/509x1080/286+1920+0", "none"}).exitedWith(0));
    const auto displays = nextMessage(*viewcaster, 3s);
    ASSERT_TRUE(displays);
    EXPECT_EQ((*displays)["type"], "displays");
    EXPECT_EQ((*displays)["displays"].size(), 2u);

    // The shared monitor goes away (the server's own monitor for the output takes its place).
    ASSERT_TRUE(runTool("/usr/bin/xrandr", {"--delmonitor", "PHYSICAL"}).exitedWith(0));
    std::optional<json::Json> stopped;
    while (auto message = nextMessage(*viewcaster, 3s)) {
        stopped = message;
        if ((*message)["type"] == "stopped") break;
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["type"], "stopped");
    EXPECT_EQ((*stopped)["reason"], "VIEWCASTER_CHANGED");
    EXPECT_EQ(viewcaster->waitExit(1s), 0);
}

// Start failures: the only message is "stopped" with the reason, and the process exits at once.
TEST_F(DesktopStreamTest, startFailuresSendOnlyStopped) {
    struct Case {
        const char* name;
        bool screenGranted;
        std::vector<std::string> arguments;
        const char* reason;
    };
    const Case cases[] = {
        {"no screen recording grant", false, {}, "DESKTOP_SCREEN_PERMISSION"},
        {"unknown display", true, {"--display", "4242"}, "DESKTOP_DISPLAY_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grant(c.screenGranted, false);
        const auto started = Clock::now();
        auto viewcaster = startViewcaster(c.arguments);
        const auto message = nextMessage(*viewcaster, 5s);
        ASSERT_TRUE(message);
        EXPECT_EQ((*message)["type"], "stopped");
        EXPECT_EQ((*message)["reason"], c.reason);
        EXPECT_TRUE(atEndOfOutput(viewcaster->output(), 2s));
        EXPECT_EQ(viewcaster->waitExit(1s), 0);
        EXPECT_LT(Clock::now() - started, 3s);
    }
}

TEST_F(DesktopStreamTest, revokedInputGrantIsAnnouncedAndGrantingAgainToo) {
    auto viewcaster = startViewcaster({"--control"});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["canTap"], true);
    grant(true, false);
    const auto lost = nextMessage(*viewcaster, 2s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(json::dump(*lost), R"({"canTap":false,"type":"inputPermission"})");
    grant(true, true);
    const auto regained = nextMessage(*viewcaster, 2s);
    ASSERT_TRUE(regained);
    EXPECT_EQ(json::dump(*regained), R"({"canTap":true,"type":"inputPermission"})");
}

TEST_F(DesktopStreamTest, workspaceStreamCapturesTheVirtualDisplayUnderItsDisplayName) {
    auto viewcaster = startViewcaster({"--control", "--workspace-16x9"});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready") << json::dump(*ready);
    EXPECT_EQ((*ready)["width"], 1920);
    EXPECT_EQ((*ready)["height"], 1080);
    EXPECT_EQ((*ready)["workspace16x9"], true);
    EXPECT_EQ((*ready)["displays"].size(), 2u);
    const auto workspace = entry((*ready)["displays"], (*ready)["displayId"]);
    ASSERT_FALSE(workspace.is_null()) << json::dump(*ready);
    EXPECT_EQ(workspace["name"], "Vessik Remote Desktop") << "whatever the monitor is called inside RandR";
    EXPECT_EQ(workspace["primary"], false);
    const auto first = readFrame(viewcaster->output());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, 1);
}

// The X server dies mid-stream: the stream ends as every stream ends.
TEST_F(DesktopStreamTest, serverKilledMidStreamGivesOneChangedStoppedAndExitZero) {
    auto viewcaster = startViewcaster({});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready");
    ASSERT_TRUE(readFrame(viewcaster->output()));
    paint(0, 0, 800, 600, kGreen);
    killServer();
    const auto messages = remainingMessages(*viewcaster);
    EXPECT_EQ(viewcaster->waitExit(2s), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::dump(messages[0]), R"({"reason":"VIEWCASTER_CHANGED","type":"stopped"})");
}

TEST_F(DesktopStreamTest, serverKilledMidWorkspaceStreamGivesOneChangedStoppedAndExitZero) {
    auto viewcaster = startViewcaster({"--control", "--workspace-16x9"});
    const auto ready = nextMessage(*viewcaster);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready");
    killServer();
    const auto messages = remainingMessages(*viewcaster);
    EXPECT_EQ(viewcaster->waitExit(2s), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::dump(messages[0]), R"({"reason":"VIEWCASTER_CHANGED","type":"stopped"})");
}

// A monitor that reaches past the framebuffer cannot be read: a start failure, never "ready".
TEST_F(DesktopStreamTest, monitorOutsideTheFramebufferNeverGetsReady) {
    ASSERT_TRUE(
        runTool("/usr/bin/xrandr", {"--setmonitor", "OUTSIDE", "1920/509x1080/286+2880+0", "none"}).exitedWith(0));
    const xcb_atom_t outside = atom("OUTSIDE");
    ASSERT_NE(outside, XCB_NONE);
    auto viewcaster = startViewcaster({"--display", std::to_string(outside)});
    const auto messages = remainingMessages(*viewcaster);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::dump(messages[0]), R"({"reason":"DESKTOP_DISPLAY_UNAVAILABLE","type":"stopped"})");
    EXPECT_EQ(viewcaster->waitExit(2s), 0);
}

// SIGTERM, SIGINT and SIGHUP end the stream in order: one "stopped", exit 0, workspace gone.
TEST_F(DesktopStreamTest, terminationSignalsEndTheStreamAndReleaseTheWorkspace) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        auto viewcaster = startViewcaster({"--control", "--workspace-16x9"});
        const auto ready = nextMessage(*viewcaster);
        ASSERT_TRUE(ready);
        ASSERT_EQ((*ready)["type"], "ready");
        ASSERT_NE(monitors().find("Vessik Remote Desktop"), std::string::npos);
        ::kill(viewcaster->pid(), signal);
        const auto messages = remainingMessages(*viewcaster);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(json::dump(messages[0]), R"({"reason":"DESKTOP_STOPPED","type":"stopped"})");
        EXPECT_EQ(viewcaster->waitExit(2s), 0);
        EXPECT_EQ(monitors(), "Monitors: 1\n 0: PHYSICAL 1920/509x1080/286+0+0  screen\n");
    }
}

// The workspace of a SIGKILLed stream stays on the server; it is never offered as a display and
// the next stream removes it.
TEST_F(DesktopStreamTest, workspaceOfAKilledStreamIsNotOfferedAndIsRemovedAtTheNextStart) {
    auto plain = startViewcaster({});
    ASSERT_TRUE(nextMessage(*plain));

    auto killed = startViewcaster({"--control", "--workspace-16x9"});
    const auto ready = nextMessage(*killed);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready");
    const auto grown = nextMessage(*plain, 3s);
    ASSERT_TRUE(grown);
    EXPECT_EQ((*grown)["displays"].size(), 2u) << "a live workspace is a display like any other";
    const std::string killedName = "Vessik Remote Desktop " + std::to_string(killed->pid()) + " ";
    ::kill(killed->pid(), SIGKILL);
    killed->reap();
    ASSERT_NE(monitors().find(killedName), std::string::npos) << "the server kept no stale monitor";

    // Another monitor comes: the list the running stream sends leaves the dead workspace out.
    ASSERT_TRUE(runTool("/usr/bin/xrandr", {"--setmonitor", "SECOND", "960/254x540/143+0+0", "none"}).exitedWith(0));
    std::optional<json::Json> displays;
    while (auto message = nextMessage(*plain, 3s)) {
        if ((*message)["type"] != "displays") continue;
        if (json::dump(*message).find("SECOND") == std::string::npos) continue;
        displays = message;
        break;
    }
    ASSERT_TRUE(displays);
    EXPECT_EQ((*displays)["displays"].size(), 2u) << json::dump(*displays);
    EXPECT_EQ(json::dump(*displays).find("Vessik"), std::string::npos) << json::dump(*displays);

    // The next stream, a plain one, removes it.
    auto next = startViewcaster({});
    const auto nextReady = nextMessage(*next);
    ASSERT_TRUE(nextReady);
    ASSERT_EQ((*nextReady)["type"], "ready");
    EXPECT_EQ(monitors().find("Vessik Remote Desktop"), std::string::npos) << monitors();
}

TEST_F(DesktopStreamTest, workspaceProbeAnswersYesWhereTheWorkspaceFits) {
    const auto probe = runTool(builtProgram("viewcaster"), {"--workspace-capability"});
    EXPECT_EQ(probe.output, "workspace16x9\n");
}

// The probe and the creation agree: no promise that the stream then breaks.
TEST_F(FullScreenStreamTest, workspaceProbeAndCreationAgreeOnAScreenThatCannotGrow) {
    const auto probe = runTool(builtProgram("viewcaster"), {"--workspace-capability"});
    EXPECT_TRUE(probe.exitedWith(0));
    EXPECT_EQ(probe.output, "");
    auto viewcaster = startViewcaster({"--control", "--workspace-16x9"});
    const auto messages = remainingMessages(*viewcaster);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::dump(messages[0]), R"({"reason":"DESKTOP_WORKSPACE_UNAVAILABLE","type":"stopped"})");
    EXPECT_EQ(viewcaster->waitExit(2s), 0);
    EXPECT_EQ(monitors().find("Vessik"), std::string::npos);
}

}  // namespace
}  // namespace vessik::test
