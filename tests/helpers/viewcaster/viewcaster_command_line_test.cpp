#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/ChildProcess.h"
#include "helpers/viewcaster/StreamCommandLine.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

// The built viewcaster without any display, with a grant record in a private config folder.
class ViewcasterCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(m_config.file("vessik").c_str(), 0700);
        m_config.write("vessik/viewcaster-permissions.json", R"({"screenRecording":true,"inputControl":true})");
    }

    ChildResult run(std::vector<std::string> arguments) {
        ChildRequest request;
        request.program = test::builtProgram("viewcaster");
        request.arguments = std::move(arguments);
        request.environment = {"XDG_CONFIG_HOME=" + m_config.path(), "XDG_RUNTIME_DIR=" + m_config.path(),
                               "PATH=/usr/bin:/bin"};
        request.timeout = std::chrono::seconds(10);
        return runChild(request);
    }

    test::TempDir m_config;
};

// The frame of a stream that ends at once: {"type":"stopped","reason":REASON}.
std::string stoppedFrame(const std::string& reason) {
    const std::string json = R"({"type":"stopped","reason":")" + reason + "\"}";
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(json.size() + 1);
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    return frame + '\0' + json;
}

TEST_F(ViewcasterCommandLineTest, modeRowsAndProbesAnswerAsDocumented) {
    const struct {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{"--probe-console"}, "DESKTOP_MAC_SESSION_UNAVAILABLE\n"},
        {{"--workspace-capability"}, ""},
        {{"--window-ax-capability"}, "vessik.window-ax.v1\n"},
        // No session bus here, so no accessibility bus either.
        {{"--window-ax-permission-probe"}, "AX_NOT_TRUSTED\n"},
        {{"--window-ax-navigation-capability"}, ""},
        {{"--window-ax-preview-capability"}, ""},
        {{"--window-snapshot-capability"}, "vessik.window-snapshot.v1\n"},
        // Without a display there is no console and no local user to ask.
        {{"--window-ax", "read", "vessik", "dev-1"}, stoppedFrame("WINDOW_AX_PERMISSION")},
        {{"--window-ax-preview", "write", "dorvo", "d_1", "12", "com.example.app", "1700000000000"},
         stoppedFrame("WINDOW_AX_PERMISSION")},
        // Without a display there is no console to show the walkthrough on.
        {{"--system-permissions"}, ""},
        {{"--system-permissions", "screen"}, ""},
        // Stream lines that parse start a stream, which finds no console without a display.
        {{}, stoppedFrame("DESKTOP_MAC_SESSION_UNAVAILABLE")},
        {{"--control"}, stoppedFrame("DESKTOP_MAC_SESSION_UNAVAILABLE")},
        {{"--client-cursor", "--control", "--quality", "720", "30", "--display", "2"},
         stoppedFrame("DESKTOP_MAC_SESSION_UNAVAILABLE")},
        {{"--control", "--quality", "2160", "60", "--workspace-16x9"}, stoppedFrame("DESKTOP_MAC_SESSION_UNAVAILABLE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto result = run(c.arguments);
        EXPECT_TRUE(result.exitedWith(0));
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(ViewcasterCommandLineTest, selfTestPassesItsNineIdentityCasesWithoutAnyDisplay) {
    const auto result = run({"--window-ax-preview-self-test"});
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output,
              "PASS exact native window\n"
              "PASS same app different window\n"
              "PASS AX native mapping changed\n"
              "PASS AX native mapping unavailable\n"
              "PASS different PID\n"
              "PASS different bundle\n"
              "PASS window gone or hidden\n"
              "PASS nonstandard layer\n"
              "PASS screen permission denied or revoked\n");
}

TEST_F(ViewcasterCommandLineTest, linesThatFitNoModeEndSilently) {
    const std::vector<std::vector<std::string>> cases{
        {"--probe-console", "extra"},
        {"--workspace-capability", "extra"},
        {"--window-ax-capability", "extra"},
        {"--window-ax-preview-self-test", "extra"},
        {"--window-ax", "read", "vessik"},
        {"--window-ax", "read", "vessik", "dev-1", "12", "com.example"},
        {"--window-ax", "read", "vessik", std::string(81, 'd')},
        {"--window-ax", "read", "vessik", "dev-1", "12", "com example", "1"},
        {"--window-ax", "read", "vessik", "dev-1", "2147483648", "com.example", "1"},
        {"--window-ax", "read", "vessik", "dev-1", "12", "com.example", "0"},
        {"--quality", "1080", "60", "--control"},
        {"--display", "0"},
        {"--display", "x"},
        {"--display", "-1"},
        {"--control", "--display", "2", "--workspace-16x9"},
        {"--workspace-16x9"},
        {"--quality", "1080", "60", "--workspace-16x9"},
        {"--quality", "1440", "120"},
        {"--quality", "1080", "90"},
        {"--quality", "1080"},
        {"--quality", "abc", "60"},
        {"--quality", "1080", "99999999999"},
        {"--control", "--control"},
        {"--system-permissions", "screen", "input"},
        {"--window-ax", "read", "vessik", "dev.1"},
        {"--window-ax", "read", "vessik", "dev-1", "12"},
        {"--window-ax", "erase", "vessik", "dev-1"},
        {"--window-ax", "read", "other", "dev-1"},
        {"--window-ax", "read", "vessik", "dev-1", "0", "com.example", "1"},
        {"--window-snapshot", "0", "com.example", "1"},
        {"--window-snapshot", "12", "com.example"},
        {"--window-snapshot", "12", "com.example", "0"},
        {"stream"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto result = run(arguments);
        EXPECT_TRUE(result.exitedWith(0));
        EXPECT_EQ(result.output, "");
    }
}

TEST(StreamCommandLineTest, acceptedLinesGiveTheirFlagsAndQuality) {
    const auto full =
        StreamCommandLine::parse({"--client-cursor", "--control", "--quality", "720", "30", "--display", "2"});
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->wantsClientCursor);
    EXPECT_TRUE(full->requestedControl);
    EXPECT_FALSE(full->useWorkspace);
    EXPECT_EQ(full->requestedDisplay, 2u);
    EXPECT_EQ(full->quality, *CaptureQuality::create(720, 30));

    const auto plain = StreamCommandLine::parse({});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->requestedControl);
    EXPECT_EQ(plain->quality, CaptureQuality::standard);

    const auto workspace = StreamCommandLine::parse({"--control", "--quality", "+1440", "60", "--workspace-16x9"});
    ASSERT_TRUE(workspace);
    EXPECT_TRUE(workspace->useWorkspace);
    EXPECT_EQ(workspace->quality.height, 1440);

    const auto permissions = StreamCommandLine::parse({"--client-cursor", "--system-permissions", "screen"});
    ASSERT_TRUE(permissions);
    EXPECT_TRUE(permissions->configurePermissions);
}

}  // namespace
}  // namespace vessik
