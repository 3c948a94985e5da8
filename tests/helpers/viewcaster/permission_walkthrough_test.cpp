#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/DetachedProcess.h"
#include "common/Environment.h"
#include "helpers/viewcaster/PermissionWalkthrough.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/ViewcasterText.h"
#include "helpers/viewcaster/WindowManagerFixture.h"

namespace vessik::test {
namespace {

using Action = PermissionWalkthrough::Action;
using Word = PermissionWalkthrough::Word;

TEST(PermissionWalkthroughAlertTest, offersOneButtonPerMissingPermissionAfterClose) {
    const struct {
        Word word;
        bool screen, input;
        std::string message;
        bool informative;
        std::vector<std::string> buttons;
        std::vector<Action> actions;
    } cases[] = {
        {Word::none,
         false,
         false,
         "远程桌面系统权限",
         true,
         {"关闭", "录屏与系统录音…", "辅助功能…"},
         {Action::close, Action::grantScreen, Action::grantInput}},
        {Word::none,
         true,
         true,
         "系统权限已开启",
         false,
         {"关闭", "撤销已授予的权限"},
         {Action::close, Action::revoke}},
        {Word::screen,
         true,
         false,
         "系统权限已开启",
         false,
         {"关闭", "撤销已授予的权限"},
         {Action::close, Action::revoke}},
        {Word::input,
         false,
         false,
         "远程桌面系统权限",
         true,
         {"关闭", "辅助功能…"},
         {Action::close, Action::grantInput}},
        {Word::none,
         true,
         false,
         "远程桌面系统权限",
         true,
         {"关闭", "辅助功能…", "撤销已授予的权限"},
         {Action::close, Action::grantInput, Action::revoke}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(int(c.word)) + std::to_string(c.screen) +
                     std::to_string(c.input));
        const auto alert = PermissionWalkthrough::alertFor(c.word, c.screen, c.input);
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.informative.empty(), !c.informative);
        if (c.informative) {
            EXPECT_EQ(alert.informative, "在下方选择要为 Vessik Connector 开启的权限。");
        }
        EXPECT_EQ(alert.buttons, c.buttons);
        EXPECT_EQ(alert.actions, c.actions);
    }
}

TEST(PermissionWalkthroughAlertTest, theWordCountsOnlyAsTheSecondOfExactlyTwoArguments) {
    EXPECT_EQ(PermissionWalkthrough::modeWord({"--system-permissions", "screen"}), Word::screen);
    EXPECT_EQ(PermissionWalkthrough::modeWord({"--system-permissions", "input"}), Word::input);
    EXPECT_EQ(PermissionWalkthrough::modeWord({"--system-permissions"}), Word::none);
    EXPECT_EQ(PermissionWalkthrough::modeWord({"--client-cursor", "--system-permissions", "screen"}), Word::none);
}

TEST(PermissionWalkthroughAlertTest, textsComeFromTheBundleBesideTheHelper) {
    EXPECT_EQ(ViewcasterText::resourceFolderOf("/opt/V.app/Contents/Resources/runtime/connector/native/viewcaster"),
              "/opt/V.app/Contents/Resources");
    EXPECT_EQ(ViewcasterText::resourceFolderOf("/usr/bin/viewcaster"), std::nullopt);
}

TEST(PrivacyGrantsRecordTest, decodesOnlyObjectsOfBooleans) {
    const auto both = PrivacyGrants::decode(R"({"screenRecording":true,"inputControl":false})");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->screenRecording, true);
    EXPECT_EQ(both->inputControl, false);
    const auto empty = PrivacyGrants::decode("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->screenRecording);
    for (const char* bad : {R"({"screenRecording":1})", "[]", R"({"screenRecording":true} x)", "", "null"}) {
        EXPECT_FALSE(PrivacyGrants::decode(bad)) << bad;
    }
    EXPECT_EQ(PrivacyGrants::encode({true, std::nullopt}), R"({"screenRecording":true})");
}

class PermissionWalkthroughTest : public WindowManagerTest {
protected:
    void SetUp() override {
        WindowManagerTest::SetUp();
        if (HasFatalFailure()) return;
        ::unlink(recordPath().c_str());
    }

    std::string recordPath() { return m_config.file("vessik/viewcaster-permissions.json"); }
    std::string lockPath() { return m_config.file("vessik-desktop-permissions.lock"); }

    std::string record() {
        std::ifstream file(recordPath());
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::unique_ptr<Child> startWalkthrough(std::vector<std::string> arguments = {"--system-permissions"},
                                            std::vector<std::string> environment = {}) {
        std::vector<std::string> all{"DISPLAY=" + m_display, "XDG_CONFIG_HOME=" + m_config.path(),
                                     "XDG_RUNTIME_DIR=" + m_config.path()};
        all.insert(all.end(), environment.begin(), environment.end());
        return std::make_unique<Child>(m_program, std::move(arguments), all);
    }

    // The stream's first message: "ready" or a "stopped" with its reason.
    std::string streamAnswer() {
        auto stream = startViewcaster({});
        const auto message = nextMessage(*stream);
        if (!message) return "nothing";
        const std::string type = json::requireString(*message, "type");
        return type == "ready" ? type : json::requireString(*message, "reason");
    }

    std::string m_program = builtProgram("viewcaster");
};

TEST_F(PermissionWalkthroughTest, grantsScreenRecordingOnTheUsersPressSoTheStreamStarts) {
    EXPECT_EQ(streamAnswer(), "DESKTOP_SCREEN_PERMISSION");

    auto walkthrough = startWalkthrough();
    ASSERT_EQ(readLine(walkthrough->output()), "ready");
    EXPECT_EQ(alertTitle(), "远程桌面系统权限");
    ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {"Tab", "space"}));
    ASSERT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(record(), R"({"screenRecording":true})");
    struct stat st{};
    ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(streamAnswer(), "ready");
}

TEST_F(PermissionWalkthroughTest, startedAsTheHostStartsItDetachedWithoutStreamsItStillGrants) {
    DetachedRequest request;
    request.program = m_program;
    request.arguments = {"--system-permissions"};
    request.environment = currentEnvironment();
    setEnvironmentEntry(*request.environment, "DISPLAY=" + m_display);
    setEnvironmentEntry(*request.environment, "XDG_CONFIG_HOME=" + m_config.path());
    setEnvironmentEntry(*request.environment, "XDG_RUNTIME_DIR=" + m_config.path());
    const auto pid = spawnDetached(request);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {"Tab", "space"}));
    int status = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(*pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(record(), R"({"screenRecording":true})");
}

TEST_F(PermissionWalkthroughTest, grantsInputControlWithTheThirdButtonAndRevokesWithTheLast) {
    auto first = startWalkthrough();
    ASSERT_EQ(readLine(first->output()), "ready");
    ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {"Tab", "Tab", "space"}));
    ASSERT_EQ(first->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(record(), R"({"inputControl":true})");

    grant(true, true);
    EXPECT_EQ(streamAnswer(), "ready");

    auto revoke = startWalkthrough();
    ASSERT_EQ(readLine(revoke->output()), "ready");
    EXPECT_EQ(alertTitle(), "系统权限已开启");
    ASSERT_TRUE(typeIntoAlert("系统权限已开启", {"Tab", "space"}));
    ASSERT_EQ(revoke->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(record(), R"({"screenRecording":false,"inputControl":false})");
    EXPECT_EQ(streamAnswer(), "DESKTOP_SCREEN_PERMISSION");
}

TEST_F(PermissionWalkthroughTest, theDefaultButtonAndEscapeGrantNothing) {
    for (const char* key : {"Return", "Escape"}) {
        SCOPED_TRACE(key);
        auto walkthrough = startWalkthrough({"--system-permissions", "screen"});
        ASSERT_EQ(readLine(walkthrough->output()), "ready");
        ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {key}));
        ASSERT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
        EXPECT_FALSE(std::filesystem::exists(recordPath()));
    }
}

TEST_F(PermissionWalkthroughTest, aSecondWalkthroughFindsTheLockTakenAndQuitsSilently) {
    auto first = startWalkthrough();
    ASSERT_EQ(readLine(first->output()), "ready");

    auto second = startWalkthrough({"--system-permissions", "input"});
    EXPECT_EQ(second->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(atEndOfOutput(second->output(), std::chrono::seconds(2)));

    // Once the first has ended, the lock file left behind is taken again.
    ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {"Return"}));
    ASSERT_EQ(first->waitExit(std::chrono::seconds(10)), 0);
    auto third = startWalkthrough();
    EXPECT_EQ(readLine(third->output()), "ready");
    ASSERT_TRUE(typeIntoAlert("远程桌面系统权限", {"Escape"}));
    EXPECT_EQ(third->waitExit(std::chrono::seconds(10)), 0);
}

TEST_F(PermissionWalkthroughTest, theDisplayGoingAwayDuringTheAlertEndsSilentlyWithStatusZero) {
    auto walkthrough = startWalkthrough();
    ASSERT_EQ(readLine(walkthrough->output()), "ready");
    killServer();
    EXPECT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(atEndOfOutput(walkthrough->output(), std::chrono::seconds(2)));
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(PermissionWalkthroughTest, anUnsafeLockFileOrNoRuntimeFolderShowsNothing) {
    const auto quitsSilently = [&](std::vector<std::string> environment) {
        auto walkthrough = startWalkthrough({"--system-permissions"}, std::move(environment));
        EXPECT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
        EXPECT_TRUE(atEndOfOutput(walkthrough->output(), std::chrono::seconds(2)));
    };
    {
        SCOPED_TRACE("group and other bits");
        const int fd = ::open(lockPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0644);
        ::close(fd);
        quitsSilently({});
        ::unlink(lockPath().c_str());
    }
    {
        SCOPED_TRACE("symbolic link");
        ASSERT_EQ(::symlink(m_config.file("elsewhere").c_str(), lockPath().c_str()), 0);
        quitsSilently({});
        EXPECT_FALSE(std::filesystem::exists(m_config.file("elsewhere")));
        ::unlink(lockPath().c_str());
    }
    {
        SCOPED_TRACE("second link");
        const int fd = ::open(lockPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::link(lockPath().c_str(), m_config.file("other-name").c_str()), 0);
        quitsSilently({});
        ::unlink(lockPath().c_str());
    }
    {
        SCOPED_TRACE("no runtime folder");
        auto walkthrough = std::make_unique<Child>(
            m_program, std::vector<std::string>{"--system-permissions"},
            std::vector<std::string>{"DISPLAY=" + m_display, "XDG_CONFIG_HOME=" + m_config.path(), "XDG_RUNTIME_DIR="});
        EXPECT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
        EXPECT_TRUE(atEndOfOutput(walkthrough->output(), std::chrono::seconds(2)));
    }
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(PermissionWalkthroughTest, speaksEnglishInsideTheBundleWhenTheUserChoseEnglish) {
    // The helper at its place in a bundle, beside the bundle's English table.
    const std::string native = m_config.file("V.app/Contents/Resources/runtime/connector/native");
    std::filesystem::create_directories(native);
    std::filesystem::copy_file(m_program, native + "/viewcaster");
    std::filesystem::copy_file(std::string(VESSIK_SOURCE_DIR) + "/runtime/ui-copy-en.json",
                               m_config.file("V.app/Contents/Resources/ui-copy-en.json"));
    m_program = native + "/viewcaster";
    m_config.write("com.tesmor.vessik.connector.json", R"({"Vessik.uiLanguage":"en"})");

    auto walkthrough = startWalkthrough();
    ASSERT_EQ(readLine(walkthrough->output()), "ready");
    EXPECT_EQ(alertTitle(), "Remote Desktop System Permissions");
    ASSERT_TRUE(typeIntoAlert("Remote Desktop System Permissions", {"Tab", "space"}));
    ASSERT_EQ(walkthrough->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(record(), R"({"screenRecording":true})");
}

}  // namespace
}  // namespace vessik::test
