// Reopening a real (fake) Codex under a private X server: a signed bundle found by its desktop
// entry, its window closed by the close request, the copy started again with the two values.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "platform/workspace/RunningApplications.h"
#include "platform/workspace/WindowClose.h"
#include "supervision/CodexReopening.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/FakeRuntime.h"
#include "supervision/SupervisorFixture.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// run() hands back the last alert, and the tests compare it with one of these three texts
// character for character, so a changed wording in the product has to be changed here too.
constexpr const char* kReopened = "已请求用共享输入打开 Codex。打开原会话后，手机会重新核验输入端。";
constexpr const char* kStillRunning = "Codex 尚未退出。请查看桌面上的提示。";
constexpr const char* kNotFound = "未找到可核验的 Codex 桌面应用。";
// The two values in this JSON come back as the two lines of the reopened copy's record. It is put
// between single quotes in a shell command, so it must not contain a single quote itself.
constexpr const char* kAnswer = R"({"codexHome":"/tmp/codex-home","url":"ws://127.0.0.1:4500/shared"})";

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test builds a signed bundle in its own temporary folder, starts it with startCodex() and
// lets run() drive the reopening. The outcome is read from the last alert and from two record
// files: one written by the copy the test started, the other by a copy that was opened again.
class SharedCodexX11Test : public ::testing::Test {
protected:
    SharedCodexX11Test() {
        test::ensureApplication();
        fake.behave("inline-module", std::string("printf '%s' '") + kAnswer + "'");
    }

    // The reopened copy has no SpawnedProcess to end it, so it is looked up among the running
    // applications. The body runs before the members are destroyed, which keeps dir.path() valid
    // for the comparison.
    ~SharedCodexX11Test() override {
        // Whatever copy the test started or reopened goes with it.
        for (const auto& application : runningApplications("com.openai.codex")) {
            if (application.bundle.starts_with(dir.path())) ::kill(application.pid(), SIGKILL);
        }
        ::unsetenv("FAKE_CODEX_RECORD");
        ::unsetenv("FAKE_CODEX_IGNORE_CLOSE");
    }

    std::string makeCodex(std::optional<test::SigningKey> key) {
        test::BundleSpec spec;
        spec.identifier = "com.openai.codex";
        // The key is copied here before the next line moves it away; in the other order the helper
        // would get a moved-from key.
        spec.helperKey = key;
        spec.key = std::move(key);
        spec.mainProgram = VESSIK_BIN_DIR "/vessik_fake_codex";
        return test::makeBundle(dir.path(), "Codex.app", spec);
    }

    // Returns once the record file exists, which stands for the window being up; a close request
    // sent earlier could find no window. After 10 seconds the expectation fails, but the process
    // is still returned.
    std::unique_ptr<test::SpawnedProcess> startCodex(const std::string& bundle, bool ignoreClose) {
        test::ProcessLaunch launch;
        launch.argv = {bundle + "/" + test::kMainExecutable};
        std::vector<std::string> environment{"DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                             "FAKE_CODEX_RECORD=" + first};
        if (ignoreClose) environment.push_back("FAKE_CODEX_IGNORE_CLOSE=1");
        launch.environment = environment;
        launch.input = launch.output = launch.error = test::Stream::null;
        auto process = std::make_unique<test::SpawnedProcess>(launch);
        EXPECT_TRUE(process->runUntil([&] { return std::filesystem::exists(first); }, 10s)) << "window never came up";
        return process;
    }

    // Runs one whole reopening and returns the last alert, or an empty string if there was none.
    // Confirmation and alerts are answered in code, so no dialog waits for a user.
    std::string run(const std::string& bundle, std::chrono::milliseconds deadline = 30s) {
        auto supervision = ConnectorRuntime::standardEnvironment();
        supervision.resourceFolder = [this]() -> std::optional<std::string> { return fake.resources(); };
        ConnectorRuntime runtime(std::move(supervision));
        auto env = CodexReopening::standardEnvironment();
        env.find = [bundle]() -> std::optional<std::string> { return bundle; };
        // Tests run side by side: only the copies of this test's own folder are its Codex.
        // Every look at the running copies is kept, so that a failure says what was seen.
        env.running = [this, folder = dir.path()] {
            auto copies = runningApplications("com.openai.codex");
            std::erase_if(copies, [&](const RunningApplication& copy) { return !copy.bundle.starts_with(folder); });
            std::string seen = "running:";
            for (const auto& copy : copies) seen += " " + describe(copy);
            looks.push_back(seen);
            return copies;
        };
        // The capture copies the standard check before the assignment replaces it, so the wrapper
        // calls the original and only adds a line to looks.
        env.hasTerminated = [this, standard = env.hasTerminated](const RunningApplication& application) {
            const bool ended = standard(application);
            looks.push_back("ended " + describe(application) + ": " + (ended ? "yes" : "no"));
            return ended;
        };
        // Verification demands the second team, which is why a bundle signed by secondTeam() is
        // accepted and one signed by productTeam() ends in kNotFound.
        env.verify = [](const std::string& path) {
            return SharedCodex::verify(path, VESSIK_TEST_SECOND_TEAM_ID);
        };
        env.confirm = []() -> QCoro::Task<bool> { co_return true; };
        env.alert = [this](std::string text) -> QCoro::Task<> {
            alerts.push_back(std::move(text));
            co_return;
        };
        env.quitDeadline = deadline;
        CodexReopening reopening(runtime, std::move(env));
        // The reopened copy inherits our environment: it records where the test looks.
        ::setenv("FAKE_CODEX_RECORD", reopened.c_str(), 1);
        auto done = reopening.openCodexWithSharedInput();
        // The 60 seconds must stay above the quit deadline, 30 seconds by default, or the wait
        // would give up before the reopening can report a Codex that is still running.
        EXPECT_TRUE(test::waitUntil([&] { return done.isFinished(); }, 60s));
        return alerts.empty() ? std::string() : alerts.back();
    }

    // The start time tells apart two processes that were given the same pid one after the other.
    static std::string describe(const RunningApplication& copy) {
        return std::to_string(copy.pid()) + "@" + std::to_string(copy.process.startSeconds) + "." +
               std::to_string(copy.process.startMicroseconds) + " (boot " +
               std::to_string(proc::ProcFs().bootTimeSeconds()) + ")";
    }

    std::string looked() const {
        std::string all;
        for (const auto& look : looks) all += look + "\n";
        return all;
    }

    std::vector<std::string> looks;
    test::FakeRuntime fake;
    test::TempDir dir;
    // Both paths are built from dir, so dir has to be declared before them: members are
    // initialized in order of declaration.
    std::string first = dir.path() + "/first.record";
    std::string reopened = dir.path() + "/reopened.record";
    std::vector<std::string> alerts;
};

TEST_F(SharedCodexX11Test, runningCodexClosesOnTheRequestAndComesBackWithSharedInput) {
    const std::string bundle = makeCodex(test::secondTeam());
    auto codex = startCodex(bundle, false);
    // startCodex() passes neither of the two values, so the first copy records both as unset; this
    // is the baseline for the comparison after reopening.
    EXPECT_EQ(readFile(first), "(unset)\n(unset)\n");

    EXPECT_EQ(run(bundle), kReopened);
    EXPECT_EQ(codex->waitExit(5s), 0) << "the first copy ends by its own close, not by a signal";
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(reopened); }, 10s));
    EXPECT_EQ(readFile(reopened), "/tmp/codex-home\nws://127.0.0.1:4500/shared\n");
    // Exactly one copy may be left: none would mean the reopened one died, two that the first one
    // stayed or that Codex was opened twice.
    const auto copies = runningApplications("com.openai.codex");
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [&](const RunningApplication& copy) { return copy.bundle.starts_with(dir.path()); }),
              1);
}

// The short deadline of 1500 ms runs out while the copy ignores the request. It must then be left
// alive, and the absent second record shows that no other copy was started beside it.
TEST_F(SharedCodexX11Test, codexThatIgnoresTheRequestKeepsRunningAndNothingIsOpened) {
    const std::string bundle = makeCodex(test::secondTeam());
    auto codex = startCodex(bundle, true);
    EXPECT_EQ(run(bundle, 1500ms), kStillRunning) << looked();
    EXPECT_FALSE(codex->waitExit(200ms));
    EXPECT_FALSE(std::filesystem::exists(reopened));
}

// The bundle has the right identifier but the wrong team, so the refusal rests on the signature
// alone. The running copy must survive it.
TEST_F(SharedCodexX11Test, codexOfAnotherTeamIsNeverAsked) {
    const std::string bundle = makeCodex(test::productTeam());
    auto codex = startCodex(bundle, false);
    EXPECT_EQ(run(bundle), kNotFound);
    EXPECT_FALSE(codex->waitExit(300ms));
    EXPECT_FALSE(std::filesystem::exists(reopened));
}

// The test process has no window of its own, so the answer is a count of zero, which is different
// from an empty optional.
TEST(WindowClose, asksOnlyTheWindowsOfThatProcess) { EXPECT_EQ(requestWindowClose(::getpid()), std::optional<int>(0)); }

}  // namespace
}  // namespace vessik
