// The supervisor against a fake runtime: the check's verdicts, the launch and its refusals, the
// exit classification and back-off, status observation and the legacy service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QThreadPool>

#include <gtest/gtest.h>

#include "supervision/ConnectorRuntime.h"
#include "supervision/DiagnosticExport.h"
#include "supervision/LegacyServiceFlow.h"
#include "supervision/FakeRuntime.h"
#include "supervision/SupervisorFixture.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeDelays;
using test::FakeRuntime;
using test::resultOf;
using test::waitUntil;

constexpr const char* kUpgrade = "mac-runtime-upgrade-v1.mjs";
constexpr const char* kPort = "port-recovery.mjs";
constexpr const char* kInstall = "upgrade-diagnostics.mjs";
constexpr const char* kMigrate = "peer-migrate-legacy.mjs";
constexpr const char* kLaunching = "正在启动直连与加密中继服务…";
constexpr const char* kAbnormal2 = "直连服务异常退出，2 秒后恢复；配对和缓存保留，不会重发正文。";
constexpr const char* kLegacyRunning = R"(printf 'LoadState=loaded\nActiveState=active\nSubState=running\n')";
constexpr const char* kGiveUp = "直连服务暂无法稳定恢复，已停止自动尝试；请检查运行日志。配对和缓存未改变。";

std::string plainExit(int status) {
    return "直连服务已退出（" + std::to_string(status) + "）；请检查本机运行日志，不会清除绑定或自动重发。";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class ConnectorRuntimeTest : public ::testing::Test {
protected:
    ConnectorRuntimeTest() {
        test::ensureApplication();
        fake.behave(kUpgrade, R"(printf '{"action":"start"}')");
        fake.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
        fake.behave("systemctl", "exit 3");
    }

    ConnectorRuntime::Environment environment() {
        ConnectorRuntime::Environment env;
        env.resourceFolder = [this]() -> std::optional<std::string> {
            if (!hasResources) return std::nullopt;
            return fake.resources();
        };
        env.scripts.grace = 200ms;
        env.scripts.listenPort = "10444";
        env.scripts.environment =
            std::vector<std::string>{"PATH=/usr/bin:/bin:/somewhere/else", "HOME=/root", "KEEP=1"};
        env.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)); };
        env.monotonicNow = [this] { return monotonic; };
        env.delays = delays;
        env.systemctl = fake.systemctl();
        return env;
    }

    ConnectorRuntime& runtime() {
        if (m_runtime) return *m_runtime;
        m_runtime = std::make_unique<ConnectorRuntime>(environment());
        // The flows beside it, as the application has them.
        m_legacy = std::make_unique<LegacyServiceFlow>(*m_runtime);
        m_diagnostics = std::make_unique<DiagnosticExport>(*m_runtime, DiagnosticExport::Environment{});
        return *m_runtime;
    }
    LegacyServiceFlow& legacy() { return runtime(), *m_legacy; }
    DiagnosticExport& diagnostics() { return runtime(), *m_diagnostics; }

    std::string peer() const { return fake.stateDirectory() + "/peer-direct-v1"; }
    std::string log() const { return peer() + "/runtime.log"; }

    // Starts and waits until the launched solotoken stand-in has ended and been classified.
    void startAndAwaitExit() {
        runtime().start(fake.stateDirectory(), false);
        ASSERT_TRUE(waitUntil([&] { return fake.called("solotoken"); }));
        ASSERT_TRUE(
            waitUntil([&] { return runtime().diagnosticLaunch() && runtime().diagnosticLaunch()->phase == "exited"; }));
    }

    FakeRuntime fake;
    std::shared_ptr<FakeDelays> delays = std::make_shared<FakeDelays>();
    std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1)};
    bool hasResources = true;
    std::unique_ptr<ConnectorRuntime> m_runtime;
    std::unique_ptr<LegacyServiceFlow> m_legacy;
    std::unique_ptr<DiagnosticExport> m_diagnostics;
};

TEST_F(ConnectorRuntimeTest, inspectionRecordsTheDirectoryAndRunsNothing) {
    runtime().start(fake.stateDirectory(), true);
    EXPECT_EQ(runtime().message(), "只读界面检查，不启动服务。");
    EXPECT_EQ(runtime().stateDirectory(), fake.stateDirectory());
    EXPECT_FALSE(runtime().checkingUpgrade());
    EXPECT_FALSE(fake.called(kUpgrade));
}

TEST_F(ConnectorRuntimeTest, launchRunsSolotokenDetachedWithTheFixedEnvironmentAndPrivateLog) {
    fake.behave(
        "solotoken",
        "echo runtime-output; env > \"$R/solotoken.env\"; cut -d' ' -f6 /proc/$$/stat > \"$R/solotoken.sid\"; exit 0");
    startAndAwaitExit();
    const std::string runtimeDir = fake.runtime();
    EXPECT_EQ(fake.arguments("solotoken"), (std::vector<std::string>{peer() + "/runtime.lock", runtimeDir + "/node",
                                                                     runtimeDir + "/connector/peer-main.mjs"}));
    EXPECT_EQ(fake.workingDirectory("solotoken"), runtimeDir);
    std::ifstream envFile(runtimeDir + "/solotoken.env");
    std::string env((std::istreambuf_iterator<char>(envFile)), {});
    EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin\n"), std::string::npos);
    EXPECT_NE(env.find("VESSIK_STATE_DIR=" + fake.stateDirectory() + "\n"), std::string::npos);
    EXPECT_NE(env.find("VESSIK_INPUT_TUI_V1=1\n"), std::string::npos);
    EXPECT_NE(env.find("VESSIK_REALTIME_READ_V1=1\n"), std::string::npos);
    EXPECT_NE(env.find("KEEP=1\n"), std::string::npos);
    EXPECT_EQ(env.find("/somewhere/else"), std::string::npos);
    // Its own session: the runtime does not share the application's.
    std::ifstream sidFile(runtimeDir + "/solotoken.sid");
    pid_t sid = 0;
    sidFile >> sid;
    EXPECT_NE(sid, ::getsid(0));

    EXPECT_EQ(modeOf(fake.stateDirectory()), 0700);
    EXPECT_EQ(modeOf(peer()), 0700);
    EXPECT_EQ(modeOf(log()), 0600);
    EXPECT_EQ(test::readFile(log()), "runtime-output\n");
    const auto& launch = *runtime().diagnosticLaunch();
    EXPECT_EQ(launch.logOffset, 0u);
    EXPECT_DOUBLE_EQ(launch.startedAtMs, 1'700'000'000'123.0);
    EXPECT_EQ(launch.exitStatus, 0);
    EXPECT_EQ(launch.signaled, false);
    EXPECT_EQ(runtime().message(), plainExit(0));
    EXPECT_FALSE(runtime().childPid());
}

TEST_F(ConnectorRuntimeTest, existingLogIsAppendedToAndItsSizeIsTheOffset) {
    ::mkdir(fake.stateDirectory().c_str(), 0700);
    ::mkdir(peer().c_str(), 0700);
    const std::string before(1000, 'x');
    std::ofstream(log()) << before;
    ::chmod(log().c_str(), 0600);
    fake.behave("solotoken", "echo after; exit 0");
    startAndAwaitExit();
    EXPECT_EQ(runtime().diagnosticLaunch()->logOffset, 1000u);
    EXPECT_EQ(test::readFile(log()), before + "after\n");
}

TEST_F(ConnectorRuntimeTest, whileTheRuntimeRunsFurtherStartsAreDropped) {
    fake.behave("solotoken", "sleep 30");
    runtime().start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return runtime().childPid().has_value(); }));
    EXPECT_EQ(runtime().message(), kLaunching);
    ::unlink((fake.runtime() + "/calls/" + kUpgrade + ".args").c_str());
    runtime().start(fake.stateDirectory(), false);
    runtime().recheckPortConflict();
    EXPECT_FALSE(runtime().checkingUpgrade());
    EXPECT_FALSE(fake.called(kUpgrade));
    // A termination report for another process changes nothing; the real one is classified.
    ::kill(*runtime().childPid(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !runtime().childPid(); }));
    EXPECT_EQ(runtime().message(), kAbnormal2);
}

TEST_F(ConnectorRuntimeTest, refusalsKeepTheirOwnMessages) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::string state = fake.stateDirectory();
    const auto makePeer = [&](mode_t mode) {
        ::mkdir(state.c_str(), 0700);
        ::mkdir(peer().c_str(), 0700);
        ::chmod(peer().c_str(), mode);
    };
    const auto makeLog = [&](mode_t mode) {
        makePeer(0700);
        std::ofstream(log()) << "old";
        ::chmod(log().c_str(), mode);
    };
    const Case cases[] = {
        {"state folder writable by group",
         [&] {
             ::mkdir(state.c_str(), 0700);
             ::chmod(state.c_str(), 0770);
         },
         "本机状态路径不安全，未启动。"},
        {"peer folder readable by group", [&] { makePeer(0740); }, "本机状态目录权限不安全，未启动。"},
        {"log readable by others", [&] { makeLog(0644); }, "运行日志权限不安全，未启动。"},
        {"log is a link",
         [&] {
             makePeer(0700);
             std::ofstream(state + "/target") << "x";
             ::chmod((state + "/target").c_str(), 0600);
             EXPECT_EQ(::symlink((state + "/target").c_str(), log().c_str()), 0);
         },
         "运行日志权限不安全，未启动。"},
        {"log is a FIFO",
         [&] {
             makePeer(0700);
             ::mkfifo(log().c_str(), 0600);
         },
         "运行日志权限不安全，未启动。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.behave("solotoken", "exit 0");
        c.prepare();
        m_runtime.reset();
        runtime().start(state, false);
        ASSERT_TRUE(waitUntil([&] { return runtime().message() == c.message; }));
        EXPECT_FALSE(fake.called("solotoken"));
        EXPECT_FALSE(runtime().diagnosticLaunch());
        std::filesystem::remove_all(state);
    }
}

// A state folder that cannot be made or written names the folder and the system's reason
// instead of a bare "Permission denied", and nothing is launched.
TEST_F(ConnectorRuntimeTest, aStateFolderThatTakesNoDataIsNamedWithItsReason) {
    const test::TempDir scratch;
    const std::string blocker = scratch.file("plain-file");
    std::ofstream(blocker) << "x";
    const std::string state = blocker + "/state";
    fake.behave("solotoken", "exit 0");
    runtime().start(state, false);
    const std::string expected = "无法写入状态文件夹 " + state + "：路径不是文件夹（ENOTDIR）。";
    ASSERT_TRUE(waitUntil([&] { return runtime().message() == expected; })) << runtime().message();
    EXPECT_FALSE(fake.called("solotoken"));
}

TEST_F(ConnectorRuntimeTest, stateFolderReadableByGroupIsAccepted) {
    ::mkdir(fake.stateDirectory().c_str(), 0700);
    ::chmod(fake.stateDirectory().c_str(), 0740);
    fake.behave("solotoken", "exit 0");
    startAndAwaitExit();
    EXPECT_EQ(runtime().message(), plainExit(0));
}

TEST_F(ConnectorRuntimeTest, loadedLegacyServiceStopsTheLaunchBeforeAnyFolderIsMade) {
    fake.behave("systemctl", kLegacyRunning);
    runtime().start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return legacy().needsMigration(); }));
    EXPECT_EQ(runtime().message(),
              "现役 Connector 仍由旧服务管理。请先安全结束其任务并迁移服务；本应用不会启动第二个 Adapter。");
    EXPECT_EQ(fake.arguments("systemctl"),
              (std::vector<std::string>{"--user", "show", "com.tesmor.vessik-codex-connector.service", "-p",
                                        "LoadState,ActiveState,SubState"}));
    // The legacy service is in charge: losing a status to follow starts nothing.
    runtime().observe(std::nullopt);
    EXPECT_TRUE(delays->pending().empty());
    EXPECT_NE(::access(peer().c_str(), F_OK), 0);
    EXPECT_FALSE(fake.called("solotoken"));
}

TEST_F(ConnectorRuntimeTest, missingSystemctlMeansNotLoadedAndAHungOneFailsTheLaunch) {
    fake.behave("solotoken", "exit 0");
    ::unlink(fake.systemctl().c_str());
    startAndAwaitExit();
    EXPECT_FALSE(legacy().needsMigration());

    FakeRuntime other;
    other.behave(kUpgrade, R"(printf '{"action":"start"}')");
    other.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
    other.behave("systemctl", "exec sleep 30");
    auto env = environment();
    env.resourceFolder = [&] { return std::optional<std::string>(other.resources()); };
    env.systemctl = other.systemctl();
    env.legacyProbeTimeout = 300ms;
    ConnectorRuntime hung(env);
    hung.start(other.stateDirectory(), false);
    // The probe's own words, not the description of a network error.
    ASSERT_TRUE(waitUntil([&] { return hung.message() == "直连服务启动失败：旧服务状态查询超时"; }));
    EXPECT_FALSE(other.called("solotoken"));
    EXPECT_EQ(hung.phase(), ConnectorRuntime::Phase::idle);
}

TEST(ConnectorRuntimeExit, abnormalExitTable) {
    struct Case {
        int status;
        bool signaled;
        bool abnormal;
    };
    const Case cases[] = {{0, false, false},  {1, false, false},   {12, false, true},  {64, false, false},
                          {65, false, false}, {71, false, false},  {73, false, false}, {128, false, false},
                          {129, false, true}, {130, false, false}, {137, false, true}, {143, false, false},
                          {159, false, true}, {160, false, false}, {9, true, true},    {2, true, false},
                          {15, true, false},  {6, true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectorRuntime::abnormalExit(c.status, c.signaled), c.abnormal) << c.status << " " << c.signaled;
    }
}

TEST_F(ConnectorRuntimeTest, exitClassification) {
    struct Case {
        int status;
        bool signaled;
        std::string message;
        std::vector<std::chrono::milliseconds> pending;
        bool observing;
    };
    const Case cases[] = {
        {1, false, plainExit(1), {}, false},
        {12, false, kAbnormal2, {2s}, false},
        {137, false, kAbnormal2, {2s}, false},
        {9, true, kAbnormal2, {2s}, false},
        {143, false, plainExit(143), {}, false},
        {130, false, plainExit(130), {}, false},
        {15, true, plainExit(15), {}, false},
        {0, false, plainExit(0), {}, false},
        {64, false, plainExit(64), {}, false},
        {65, false, plainExit(65), {}, false},
        {71, false, plainExit(71), {}, false},
        {73, false, "已有后台持锁，正在核验其状态；不会反复启动第二个后台。", {2s}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        delays = std::make_shared<FakeDelays>();
        m_runtime.reset();
        runtime().start(fake.stateDirectory(), true);
        runtime().didExit(c.status, c.signaled);
        EXPECT_EQ(runtime().message(), c.message);
        EXPECT_EQ(delays->pending(), c.pending);
        EXPECT_EQ(runtime().observingExternalRuntime(), c.observing);
        if (c.status == 73) {
            EXPECT_TRUE(runtime().recheckPending());
            EXPECT_FALSE(runtime().restartPending());
        }
    }
    // Without a known state directory the back-off cases end as plain exits.
    m_runtime.reset();
    runtime().didExit(12, false);
    EXPECT_EQ(runtime().message(), plainExit(12));
}

TEST_F(ConnectorRuntimeTest, backOffDoublesThreeTimesInTheWindowThenGivesUp) {
    runtime().start(fake.stateDirectory(), true);
    const std::string reason = "直连服务异常退出";
    const std::pair<std::chrono::milliseconds, std::string> expected[] = {
        {2s, kAbnormal2},
        {4s, "直连服务异常退出，4 秒后恢复；配对和缓存保留，不会重发正文。"},
        {8s, "直连服务异常退出，8 秒后恢复；配对和缓存保留，不会重发正文。"},
    };
    for (const auto& [delay, message] : expected) {
        runtime().scheduleRecovery(fake.stateDirectory(), reason);
        EXPECT_EQ(runtime().message(), message);
        EXPECT_EQ(delays->pending().back(), delay);
        monotonic += 100s;
    }
    const auto scheduled = delays->pending().size();
    runtime().scheduleRecovery(fake.stateDirectory(), reason);
    EXPECT_EQ(runtime().message(), kGiveUp);
    EXPECT_EQ(delays->pending().size(), scheduled);
    // The window began at the first recovery and does not move; after it, counting starts over.
    monotonic += 301s;
    runtime().scheduleRecovery(fake.stateDirectory(), reason);
    EXPECT_EQ(runtime().message(), kAbnormal2);
}

TEST_F(ConnectorRuntimeTest, restartExpiryRunsANewCheckBeforeAnyLaunch) {
    fake.behave(kUpgrade, R"(printf '{"action":"wait","reason":"UPGRADE_NORMAL_EXIT_PENDING"}')");
    runtime().start(fake.stateDirectory(), true);
    runtime().didExit(12, false);
    ASSERT_TRUE(runtime().restartPending());
    runtime().start(fake.stateDirectory(), false);  // dropped while the restart is pending
    EXPECT_FALSE(runtime().checkingUpgrade());
    ASSERT_TRUE(delays->fireNewest());
    EXPECT_FALSE(runtime().restartPending());
    ASSERT_TRUE(waitUntil([&] { return !runtime().checkingUpgrade(); }));
    EXPECT_EQ(runtime().message(), "正在等待旧后台正常退出，未强制结束。配对和缓存保留。");
    EXPECT_EQ(delays->pending(), std::vector<std::chrono::milliseconds>{15s});
    EXPECT_FALSE(fake.called("solotoken"));
}

TEST_F(ConnectorRuntimeTest, portInUseIsRecognisedOnlyAsAWholeWordWrittenSinceTheLaunch) {
    struct Case {
        const char* name;
        const char* before;
        const char* output;
        bool port;
    };
    const Case cases[] = {
        {"word after launch", "", "listen EADDRINUSE: address in use", true},
        {"only before launch", "old EADDRINUSE line\n", "other failure", false},
        {"glued to a letter", "", "xEADDRINUSE", false},
        {"glued to an underscore", "", "EADDRINUSE_2", false},
        {"glued to a digit", "", "1EADDRINUSE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fake.stateDirectory());
        ::mkdir(fake.stateDirectory().c_str(), 0700);
        ::mkdir(peer().c_str(), 0700);
        std::ofstream(log()) << c.before;
        ::chmod(log().c_str(), 0600);
        fake.writeData("output", c.output);
        fake.behave("solotoken", R"(cat "$R/output"; echo; exit 1)");
        ::unlink((fake.runtime() + "/calls/solotoken.args").c_str());
        delays = std::make_shared<FakeDelays>();
        m_runtime.reset();
        startAndAwaitExit();
        EXPECT_EQ(runtime().message(),
                  c.port ? "连接端口被占用，正在识别占用者，2 秒后恢复；配对和缓存保留，不会重发正文。" : plainExit(1));
        EXPECT_EQ(runtime().restartPending(), c.port);
    }
}

TEST_F(ConnectorRuntimeTest, lockHeldElsewhereIsFollowedAndRecheckedAfterTwoSeconds) {
    fake.behave("solotoken", "echo PEER_RUNTIME_ALREADY_RUNNING >&2; exit 73");
    startAndAwaitExit();
    EXPECT_EQ(runtime().message(), "已有后台持锁，正在核验其状态；不会反复启动第二个后台。");
    EXPECT_TRUE(runtime().observingExternalRuntime());
    EXPECT_EQ(delays->pending(), std::vector<std::chrono::milliseconds>{2s});
    fake.behave(kUpgrade, R"(printf '{"action":"reuse"}')");
    ASSERT_TRUE(delays->fireNewest());
    ASSERT_TRUE(waitUntil([&] { return runtime().message() == "直连服务正在运行。"; }));
    EXPECT_TRUE(delays->pending().empty());
}

TEST_F(ConnectorRuntimeTest, portConflictAsksOnceAndAConfirmedCleanupPassesTheToken) {
    fake.behave(
        kPort,
        R"(printf '{"state":"occupied","port":10444,"owners":[{"pid":99,"port":10444,"processName":"node","canSignal":true}],"canClean":true,"confirmationToken":"tok","mode":"force"}')");
    runtime().start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return runtime().portConflict().has_value(); }));
    const auto prompt = runtime().portConflictPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(runtime().upgradeNotice(), "连接端口被占用：\nnode · PID 99 · TCP 10444");
    runtime().recheckPortConflict();
    ASSERT_TRUE(waitUntil([&] { return !runtime().checkingUpgrade(); }));
    EXPECT_EQ(runtime().portConflictPrompt(), prompt);

    for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("other")}) {
        runtime().confirmPortCleanup(token);
        EXPECT_FALSE(runtime().checkingUpgrade());
    }
    ::unlink((fake.runtime() + "/calls/" + kUpgrade + ".args").c_str());
    fake.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
    fake.behave("solotoken", "exit 0");
    runtime().confirmPortCleanup("tok");
    EXPECT_TRUE(runtime().cleaningPort());
    ASSERT_TRUE(waitUntil([&] { return fake.called("solotoken"); }));
    const auto portArgs = fake.arguments(kPort);
    EXPECT_EQ(std::vector<std::string>(portArgs.end() - 4, portArgs.end()),
              (std::vector<std::string>{"--confirmed-token", "tok", "--mode", "force"}));
    EXPECT_EQ(fake.arguments(kUpgrade).back(), "--inspect-only");
    EXPECT_FALSE(runtime().portConflict());
    EXPECT_FALSE(runtime().cleaningPort());
}

TEST_F(ConnectorRuntimeTest, confirmationsPassTheirFlagsOnlyWhenOffered) {
    fake.behave(kUpgrade, R"(printf '{"action":"confirmForce","reason":"R"}')");
    runtime().confirmUpgrade();
    runtime().forceUpgrade();
    EXPECT_FALSE(fake.called(kUpgrade));
    runtime().start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return runtime().forceUpgradeNeedsConfirmation(); }));
    EXPECT_TRUE(runtime().observingExternalRuntime());
    runtime().confirmUpgrade();  // not offered
    EXPECT_FALSE(runtime().checkingUpgrade());
    runtime().forceUpgrade();
    EXPECT_TRUE(runtime().checkingUpgrade());
    EXPECT_FALSE(runtime().forceUpgradeNeedsConfirmation());
    ASSERT_TRUE(waitUntil([&] { return !runtime().checkingUpgrade(); }));
    const auto arguments = fake.arguments(kUpgrade);
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
              (std::vector<std::string>{"--confirmed-terminal-idle", "--confirmed-force"}));
}

TEST_F(ConnectorRuntimeTest, noResourceFolderLeavesTheCheckingNotice) {
    hasResources = false;
    runtime().start(fake.stateDirectory(), false);
    EXPECT_FALSE(runtime().checkingUpgrade());
    EXPECT_EQ(runtime().upgradeNotice(), "正在核验已有后台与更新状态…");
    EXPECT_EQ(runtime().message(), "正在检查本机服务…");
}

ConnectorDesktopStatus statusOf(int32_t pid, std::string generation) {
    ConnectorDesktopStatus status;
    status.pid = pid;
    status.generation = std::move(generation);
    return status;
}

TEST_F(ConnectorRuntimeTest, installationRiskDiagnosticRunsOncePerRuntimeInstance) {
    fake.behave(kInstall,
                R"(echo x >> "$R/install.count"; printf '{"summaryCode":"INSTALLER_RUNTIME_DIRECTORY_REPLACED"}')");
    runtime().start(fake.stateDirectory(), true);
    const auto count = [&] {
        std::ifstream in(fake.runtime() + "/install.count");
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    runtime().observe(statusOf(4711, "g7"));
    ASSERT_TRUE(waitUntil([&] { return diagnostics().diagnosticNotice().has_value(); }));
    EXPECT_EQ(diagnostics().diagnosticNotice(),
              "检测到旧后台仍占用更新前的运行目录。已记录诊断，请导出日志提交给开发者。");
    runtime().observe(statusOf(4711, "g7"));
    runtime().observe(statusOf(4711, "g7"));
    QCoreApplication::processEvents();
    EXPECT_EQ(count(), 1);
    runtime().observe(statusOf(4711, "g8"));
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
}

TEST_F(ConnectorRuntimeTest, vanishedExternalRuntimeIsRecoveredOnlyWhenNothingElseIsPending) {
    fake.behave(kUpgrade, R"(printf '{"action":"reuse"}')");
    runtime().start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return runtime().observingExternalRuntime(); }));
    runtime().observe(statusOf(1, "g"));
    EXPECT_TRUE(delays->pending().empty());
    runtime().observe(std::nullopt);
    EXPECT_EQ(runtime().message(), "直连服务状态暂时无法验证，2 秒后恢复；配对和缓存保留，不会重发正文。");
    EXPECT_FALSE(runtime().observingExternalRuntime());
    runtime().observe(std::nullopt);
    EXPECT_EQ(delays->pending().size(), 1u);
}

TEST_F(ConnectorRuntimeTest, waitingVerdictIsFollowedButNeverRecoveredWhileTheRecheckIsPending) {
    fake.behave(kUpgrade, "exec sleep 30");  // the check fails: waiting with the fallback code
    auto env = environment();
    env.scripts.upgradeTimeout = 200ms;
    ConnectorRuntime waiting(env);
    waiting.start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return !waiting.checkingUpgrade(); }));
    EXPECT_EQ(waiting.message(),
              "旧后台尚未满足安全切换条件（UPGRADE_CHECK_UNAVAILABLE），保留其运行；空闲后自动更新。");
    waiting.observe(std::nullopt);
    EXPECT_EQ(delays->pending(), std::vector<std::chrono::milliseconds>{15s});
}

// The application's exit waits for the shared thread pool: a script that takes its full time
// (the upgrade check has a minute, the service probe ten seconds) must not be run there.
TEST_F(ConnectorRuntimeTest, aScriptThatTakesItsTimeNeverHoldsUpTheApplicationsExit) {
    struct Case {
        const char* name;
        const char* slowScript;
        ConnectorRuntime::Phase phase;
    };
    const Case cases[] = {{"upgrade check", kUpgrade, ConnectorRuntime::Phase::checking},
                          {"legacy service probe", "systemctl", ConnectorRuntime::Phase::probingLegacy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRuntime slow;
        slow.behave(kUpgrade, R"(printf '{"action":"start"}')");
        slow.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
        slow.behave("systemctl", "exit 3");
        slow.behave(c.slowScript, "exec sleep 30");
        auto env = environment();
        env.resourceFolder = [&] { return std::optional<std::string>(slow.resources()); };
        env.systemctl = slow.systemctl();
        env.scripts.upgradeTimeout = 3s;
        env.legacyProbeTimeout = 3s;
        ConnectorRuntime supervisor(env);
        supervisor.start(slow.stateDirectory(), false);
        ASSERT_TRUE(waitUntil([&] { return slow.called(c.slowScript); }));
        EXPECT_EQ(supervisor.phase(), c.phase);
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(1000));
        // The watchdog still ends the script, and the supervisor hears of it.
        EXPECT_TRUE(waitUntil([&] { return supervisor.phase() != c.phase; }));
    }
}

TEST_F(ConnectorRuntimeTest, installationPhaseRecord) {
    runtime().installationPhase("cleanup_pending", "APP_DUPLICATE_REMOVAL_PENDING");
    runtime().installationPhase("complete", std::nullopt);
    EXPECT_EQ(runtime().installationDiagnostic(), (std::map<std::string, std::string>{{"phase", "complete"}}));
    runtime().installationFailed(fake.stateDirectory(), "APP_INSTALL_BUSY");
    EXPECT_EQ(runtime().installationDiagnostic(),
              (std::map<std::string, std::string>{{"phase", "failed"}, {"reasonCode", "APP_INSTALL_BUSY"}}));
    EXPECT_EQ(runtime().message(), "应用更新尚未完成，未启动另一套后台。");
    EXPECT_EQ(runtime().stateDirectory(), fake.stateDirectory());
}

TEST_F(ConnectorRuntimeTest, currentInstalledRuntimeOnlyOnReuse) {
    EXPECT_EQ(resultOf(runtime().isCurrentInstalledRuntime()), false);
    runtime().start(fake.stateDirectory(), true);
    fake.behave(kUpgrade, R"(printf '{"action":"reuse"}')");
    EXPECT_EQ(resultOf(runtime().isCurrentInstalledRuntime()), true);
    EXPECT_EQ(fake.arguments(kUpgrade).back(), "--inspect-only");
    fake.behave(kUpgrade, R"(printf '{"action":"start"}')");
    EXPECT_EQ(resultOf(runtime().isCurrentInstalledRuntime()), false);
}

// ---- legacy service ----

class LegacyMigrationTest : public ConnectorRuntimeTest {
protected:
    void needMigration() {
        fake.behave("systemctl", kLegacyRunning);
        runtime().start(fake.stateDirectory(), false);
        ASSERT_TRUE(waitUntil([&] { return legacy().needsMigration(); }));
        fake.behave("systemctl", "exit 3");
    }
    void await(QFuture<void> future) {
        ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
        QCoreApplication::processEvents();
    }
};

TEST_F(LegacyMigrationTest, nothingHappensWithoutTheFlag) {
    await(legacy().migrate(fake.stateDirectory()));
    await(legacy().restoreLegacy());
    EXPECT_FALSE(fake.called(kMigrate));
}

TEST_F(LegacyMigrationTest, failedMigrationShowsTheFirst240CharactersAndOffersItAgain) {
    needMigration();
    fake.writeData("report", std::string(230, 'a') + "字字字字字字字字字字字字字字字");
    fake.behave(kMigrate, R"(cat "$R/report"; exit 1)");
    auto future = legacy().migrate(fake.stateDirectory());
    EXPECT_FALSE(legacy().needsMigration());
    EXPECT_EQ(runtime().message(), "正在正常结束旧服务；不会强制终止或清除状态…");
    await(future);
    EXPECT_EQ(runtime().message(), "迁移未完成，未启动第二个 Adapter。请检查本机维护结果：" + std::string(230, 'a') +
                                       "字字字字字字字字字字");
    EXPECT_TRUE(legacy().needsMigration());
    EXPECT_FALSE(legacy().canRestoreLegacy());
    EXPECT_EQ(fake.arguments(kMigrate).back(), "--confirmed-maintenance");

    fake.behave(kMigrate, R"(printf '\377bad'; exit 1)");
    await(legacy().migrate(fake.stateDirectory()));
    EXPECT_EQ(runtime().message(), "迁移未完成，未启动第二个 Adapter。请检查本机维护结果：");
    EXPECT_TRUE(legacy().needsMigration());
}

TEST_F(LegacyMigrationTest, successfulMigrationOffersRestoreAndStartsAgain) {
    needMigration();
    fake.behave(kMigrate, "echo stopped; exit 0");
    fake.behave("solotoken", "sleep 30");
    ::unlink((fake.runtime() + "/calls/" + kUpgrade + ".args").c_str());
    await(legacy().migrate(fake.stateDirectory()));
    EXPECT_TRUE(legacy().canRestoreLegacy());
    EXPECT_FALSE(legacy().needsMigration());
    ASSERT_TRUE(waitUntil([&] { return runtime().childPid().has_value(); }));
    EXPECT_TRUE(fake.called(kUpgrade));

    // The own runtime runs: no restore.
    fake.behave(kMigrate, "exit 0");
    await(legacy().restoreLegacy());
    EXPECT_TRUE(legacy().canRestoreLegacy());
    ::kill(*runtime().childPid(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return !runtime().childPid(); }));

    fake.behave(kMigrate, "exit 1");
    await(legacy().restoreLegacy());
    EXPECT_EQ(runtime().message(), "未恢复原服务；请检查维护日志，未覆盖任何状态。");
    EXPECT_TRUE(legacy().canRestoreLegacy());
    EXPECT_EQ(fake.arguments(kMigrate).back(), "--confirmed-restore");

    fake.behave(kMigrate, "exit 0");
    await(legacy().restoreLegacy());
    EXPECT_EQ(runtime().message(), "原服务已恢复，原状态保留；未自动切换手机连接。");
    EXPECT_FALSE(legacy().canRestoreLegacy());
    EXPECT_TRUE(legacy().needsMigration());
}

TEST_F(LegacyMigrationTest, unlaunchableMaintenanceScriptReportsItself) {
    needMigration();
    ::unlink((fake.runtime() + "/node").c_str());
    await(legacy().migrate(fake.stateDirectory()));
    EXPECT_EQ(runtime().message(),
              "迁移未完成，未启动第二个 Adapter。请检查本机维护结果：PEER_MAINTENANCE_LAUNCH_FAILED");
    EXPECT_TRUE(legacy().needsMigration());
}

}  // namespace
}  // namespace vessik
