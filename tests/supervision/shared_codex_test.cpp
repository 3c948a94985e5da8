// Reopening Codex with shared input: the settings answer, finding and verifying Codex, and the
// supervisor's whole road against a scripted desktop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "supervision/CodexReopening.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/FakeRuntime.h"
#include "supervision/SharedCodex.h"
#include "supervision/SupervisorFixture.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Settings = SharedCodex::LaunchSettings;

// Checks the pieces of the reopening first and the whole sequence after them. The first tests
// cover decoding the settings answer, running the inline module that prints it, and finding and
// verifying the application's bundle. CodexRoad then connects a real CodexReopening to callbacks
// that read plain fields, so a test sets the fields, calls run and compares the alert text and the
// recorded calls. Copies of the application are listed up to three times along the way, and
// runningByListing scripts each listing by its position.
constexpr const char* kNotFound = "未找到可核验的 Codex 桌面应用。";
constexpr const char* kNotReady = "Codex 共享输入服务未就绪。请先确认 Connector 能读取共享会话。";
constexpr const char* kUnidentified = "无法确认当前运行的 Codex，请检查桌面 App。";
constexpr const char* kChanged = "Codex 进程已变化。请重新点一次共享输入入口。";
constexpr const char* kRefused = "Codex 未接受正常退出请求。请查看桌面上的提示。";
constexpr const char* kStillRunning = "Codex 尚未退出。请查看桌面上的提示。";
constexpr const char* kReopened = "已请求用共享输入打开 Codex。打开原会话后，手机会重新核验输入端。";
constexpr const char* kReopenFailed = "未能用共享输入打开 Codex。";
// Used both as direct input to decode and as the fake script's output. It contains no single
// quote, which lets the snippets wrap it in single quotes for the shell.
constexpr const char* kAnswer = R"({"codexHome":"/home/ann/.codex","url":"ws://127.0.0.1:4500/shared"})";

TEST(SharedCodexSettings, answerMustNameAnAbsoluteHomeAndALoopbackServer) {
    const Settings expected{"/home/ann/.codex", "ws://127.0.0.1:4500/shared"};
    EXPECT_EQ(SharedCodex::decode(kAnswer), expected);
    // Unknown keys are ignored, and a URL without a path is accepted.
    EXPECT_EQ(SharedCodex::decode(R"({"codexHome":"/c","url":"ws://127.0.0.1:1","extra":3})"),
              (Settings{"/c", "ws://127.0.0.1:1"}));
    struct Case {
        const char* answer;
        bool accepted;
    };
    // Loopback covers ::1, localhost and the whole 127 range, and the port may be left out.
    // Refused are other hosts, other schemes, a user name in the URL, and ports outside 1 to
    // 65535, such as 0 and 99999. Text after the object spoils the answer as well.
    const std::vector<Case> cases = {
        {R"({"codexHome":"/c","url":"ws://[::1]:8080/x"})", true},
        {R"({"codexHome":"/c","url":"ws://localhost:8080"})", true},
        {R"({"codexHome":"/c","url":"ws://127.9.8.7"})", true},
        {R"({"codexHome":"relative","url":"ws://127.0.0.1:1"})", false},
        {R"({"codexHome":"","url":"ws://127.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"wss://127.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"http://127.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"ws://example.com:1"})", false},
        {R"({"codexHome":"/c","url":"ws://10.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"ws://user@127.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"ws://127.0.0.1:99999"})", false},
        {R"({"codexHome":"/c","url":"ws://127.0.0.1:0"})", false},
        {R"({"codexHome":"/c","url":"ws://[::2]:1"})", false},
        {R"({"codexHome":"/c"})", false},
        {R"({"codexHome":1,"url":"ws://127.0.0.1:1"})", false},
        {R"({"codexHome":"/c","url":"ws://127.0.0.1:1"} x)", false},
        {R"(["/c","ws://127.0.0.1:1"])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SharedCodex::decode(c.answer).has_value(), c.accepted) << c.answer;
}

TEST(SharedCodexSettings, inlineModuleRunsInTheConnectorFolderAndNeedsStatusZero) {
    test::FakeRuntime fake;
    RuntimeScripts::Host host;
    // A minimal environment keeps the machine's own variables away from the script.
    host.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    host.grace = 200ms;
    // The fake node names a module without a script file "inline-module".
    fake.behave("inline-module", std::string("printf '%s' '") + kAnswer + "'");
    EXPECT_EQ(SharedCodex::launchSettings(host, fake.runtime()),
              (Settings{"/home/ann/.codex", "ws://127.0.0.1:4500/shared"}));
    EXPECT_EQ(fake.workingDirectory("inline-module"), fake.runtime() + "/connector");
    EXPECT_EQ(fake.arguments("inline-module").at(1), "--eval");

    const std::string padded = std::string(R"({"codexHome":"/c","url":"ws://127.0.0.1:1","pad":")");
    // Builds a valid answer of an exact length. The opening part has 50 bytes and the closing
    // quote and brace take 2, so answerOf(4095) inserts 4043 letters. The size must be at least
    // 52, as the subtraction is unsigned.
    const auto answerOf = [&](std::size_t size) { return padded + std::string(size - padded.size() - 2, 'x') + "\"}"; };
    fake.writeData("answer", answerOf(4095));
    fake.behave("inline-module", R"(cat "$R/answer")");
    EXPECT_TRUE(SharedCodex::launchSettings(host, fake.runtime()));
    // One byte more and the answer is refused: here 4095 is the largest accepted size, whereas the
    // upgrade verdict may have 4096.
    fake.writeData("answer", answerOf(4096));
    EXPECT_FALSE(SharedCodex::launchSettings(host, fake.runtime()));

    // The answer itself is complete and valid; status 1 alone makes it unusable.
    fake.behave("inline-module", std::string("printf '%s' '") + kAnswer + "'; exit 1");
    EXPECT_FALSE(SharedCodex::launchSettings(host, fake.runtime()));
    host.codexSettingsTimeout = 300ms;
    // The answer is printed in full before the 300 ms limit, but a script that had to be stopped
    // has no status zero, so it does not count. The bound of 4 s lies below the sleep of 5 s and
    // shows that the call did not wait for it.
    fake.behave("inline-module", std::string("printf '%s' '") + kAnswer + "'; sleep 5");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SharedCodex::launchSettings(host, fake.runtime()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(SharedCodexApplication, foundThroughItsDesktopEntryAndVerifiedByTeam) {
    test::TempDir dir;
    const std::string applications = dir.path() + "/Applications";
    const std::string entries = dir.path() + "/share/applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(entries);
    test::BundleSpec spec;
    spec.identifier = "com.openai.codex";
    // Bundle and helper are signed with the second team's key, the one verify is asked about
    // further down.
    spec.key = spec.helperKey = test::secondTeam();
    const std::string bundle = test::makeBundle(applications, "Codex Desktop.app", spec);
    // Rewrites the same entry file each time. The second group has an Exec line of its own, which
    // must not be mistaken for the application's.
    const auto writeEntry = [&](const std::string& exec) {
        std::ofstream(entries + "/com.openai.codex.desktop")
            << "[Desktop Entry]\nType=Application\nName=Codex\nExec=" << exec << "\n[Desktop Action x]\nExec=/x\n";
    };

    // The bundle already exists here, but without a desktop entry it is not found.
    EXPECT_FALSE(SharedCodex::findApplication({entries}));
    writeEntry("\"" + bundle + "/Contents/MacOS/Vessik Connector\" %U");
    // A folder that does not exist is passed over and the next one is searched. From the quoted
    // executable path the result is the enclosing bundle, and the %U placeholder is ignored.
    EXPECT_EQ(SharedCodex::findApplication({dir.path() + "/none", entries}), bundle);
    writeEntry("/usr/bin/codex %U");  // not a bundle's executable
    EXPECT_FALSE(SharedCodex::findApplication({entries}));
    writeEntry("\"" + bundle + "/Contents/MacOS/Vessik Connector");  // the quote never closes
    EXPECT_FALSE(SharedCodex::findApplication({entries}));

    EXPECT_TRUE(SharedCodex::verify(bundle, VESSIK_TEST_SECOND_TEAM_ID));
    // The same bundle passes or fails depending on the team asked for, so a valid signature alone
    // is not enough. The two bundles below fail for another team's key and for having no key.
    EXPECT_FALSE(SharedCodex::verify(bundle, VESSIK_TEST_TEAM_ID));
    spec.key = spec.helperKey = test::productTeam();
    EXPECT_FALSE(SharedCodex::verify(test::makeBundle(dir.path(), "Other.app", spec), VESSIK_TEST_SECOND_TEAM_ID));
    spec.key = std::nullopt;
    EXPECT_FALSE(SharedCodex::verify(test::makeBundle(dir.path(), "AdHoc.app", spec), VESSIK_TEST_SECOND_TEAM_ID));
}

// The whole road with a scripted desktop: which copies run, what the user answers, how Codex
// reacts to the quit request.
struct CodexRoad {
    CodexRoad() {
        test::ensureApplication();
        fake.behave("inline-module", std::string("printf '%s' '") + kAnswer + "'");
        std::filesystem::create_directories(bundle);
    }

    // The start time is part of the identity: pid 1 started at 1 and pid 1 started at 2 are two
    // different processes.
    RunningApplication copy(pid_t pid, int64_t start, std::string where) const {
        RunningApplication application;
        application.process.pid = pid;
        application.process.startSeconds = start;
        application.bundle = std::move(where);
        return application;
    }

    CodexReopening& reopening() {
        // Built on first use and then kept, so run and direct calls act on the same object and its
        // "already running" state.
        if (m_reopening) return *m_reopening;
        ConnectorRuntime::Environment env;
        env.resourceFolder = [this]() -> std::optional<std::string> { return fake.resources(); };
        env.scripts.grace = 200ms;
        env.now = [] { return std::chrono::system_clock::now(); };
        env.monotonicNow = [] { return std::chrono::steady_clock::now(); };
        env.delays = std::make_shared<test::FakeDelays>();
        m_runtime = std::make_unique<ConnectorRuntime>(std::move(env));
        CodexReopening::Environment codex;
        codex.find = [this]() -> std::optional<std::string> { return installed; };
        codex.verify = [this](const std::string&) { return genuine; };
        codex.running = [this] {
            ++listings;
            // Listing n returns entry n, and the last entry repeats from then on. With {{a}, {b}}
            // the calls give a, b, b. The list must hold at least one entry, because back() needs
            // one; an entry that is itself empty means that no copy runs.
            return listings <= runningByListing.size() ? runningByListing[listings - 1] : runningByListing.back();
        };
        codex.askToQuit = [this](const RunningApplication& application) {
            asked.push_back(application.pid());
            return quitAccepted;
        };
        // The counter is raised before the comparison: with checksUntilGone at 3 the first three
        // checks say "still there" and the fourth says "gone". At 0 the first check already
        // succeeds.
        codex.hasTerminated = [this](const RunningApplication&) { return ++terminationChecks > checksUntilGone; };
        codex.open = [this](const std::string& where, const Settings& settings) {
            opened.emplace_back(where, settings);
            return openWorks;
        };
        codex.confirm = [this]() -> QCoro::Task<bool> {
            ++confirmations;
            co_return userConfirms;
        };
        codex.alert = [this](std::string text) -> QCoro::Task<> {
            alerts.push_back(std::move(text));
            co_return;
        };
        // A deadline of 600 ms with a poll each 20 ms allows some 30 checks, so a test that wants
        // a lasting process needs a far higher checksUntilGone.
        codex.quitDeadline = 600ms;
        codex.quitPoll = 20ms;
        m_reopening = std::make_unique<CodexReopening>(*m_runtime, std::move(codex));
        return *m_reopening;
    }

    // Runs the action to its end; the alert's text, or "" when none was shown.
    std::string run() {
        auto done = reopening().openCodexWithSharedInput();
        EXPECT_TRUE(test::waitUntil([&] { return done.isFinished(); }, 20s));
        EXPECT_FALSE(reopening().openingSharedCodex());
        EXPECT_LE(alerts.size(), 1u);
        return alerts.empty() ? std::string() : alerts.back();
    }

    test::FakeRuntime fake;
    test::TempDir dir;
    std::string bundle = dir.path() + "/Codex.app";
    std::optional<std::string> installed = bundle;
    bool genuine = true;
    std::vector<std::vector<RunningApplication>> runningByListing{{}};
    std::size_t listings = 0;
    bool quitAccepted = true;
    int terminationChecks = 0;
    int checksUntilGone = 0;
    bool openWorks = true;
    bool userConfirms = true;
    int confirmations = 0;
    std::vector<pid_t> asked;
    std::vector<std::pair<std::string, Settings>> opened;
    std::vector<std::string> alerts;
    std::unique_ptr<ConnectorRuntime> m_runtime;
    // Declared after m_runtime and so destroyed before it, since it was built with a reference to
    // that runtime.
    std::unique_ptr<CodexReopening> m_reopening;
};

TEST(SharedCodexRoad, notRunningCodexIsOpenedAtOnceWithTheTwoValues) {
    CodexRoad t;
    EXPECT_EQ(t.run(), kReopened);
    EXPECT_EQ(t.confirmations, 0);
    EXPECT_TRUE(t.asked.empty());
    // The size is asserted before index 0 is used; a single entry also shows that the application
    // was not opened twice.
    ASSERT_EQ(t.opened.size(), 1u);
    EXPECT_EQ(t.opened[0].first, t.bundle);
    EXPECT_EQ(t.opened[0].second, (Settings{"/home/ann/.codex", "ws://127.0.0.1:4500/shared"}));
}

TEST(SharedCodexRoad, runningCodexIsAskedAfterTheUserAgreesAndReopenedOnceGone) {
    CodexRoad t;
    // The three listings are the one before the question, the one after the user agreed, and the
    // one just before reopening. The copy must be unchanged in the second and gone in the third.
    t.runningByListing = {{t.copy(500, 7, t.bundle)}, {t.copy(500, 7, t.bundle)}, {}};
    t.checksUntilGone = 3;
    EXPECT_EQ(t.run(), kReopened);
    EXPECT_EQ(t.confirmations, 1);
    EXPECT_EQ(t.asked, std::vector<pid_t>{500});
    EXPECT_EQ(t.opened.size(), 1u);
}

TEST(SharedCodexRoad, everyEarlyEndHasItsText) {
    struct Case {
        const char* name;
        std::function<void(CodexRoad&)> arrange;
        const char* text;  // "" for no alert
    };
    // Arranged in the order of the sequence, from a missing application to a failing open. A copy
    // outside the installed bundle counts as unidentified, while a new start time or an extra copy
    // after the question counts as changed. The refused request keeps 1000 checks in hand so that
    // the process does not appear to end by itself.
    const std::vector<Case> cases = {
        {"not installed", [](auto& t) { t.installed.reset(); }, kNotFound},
        {"not genuine", [](auto& t) { t.genuine = false; }, kNotFound},
        {"settings script fails", [](auto& t) { t.fake.behave("inline-module", "exit 1"); }, kNotReady},
        {"two copies run", [](auto& t) { t.runningByListing = {{t.copy(1, 1, t.bundle), t.copy(2, 1, t.bundle)}}; },
         kUnidentified},
        {"running copy elsewhere", [](auto& t) { t.runningByListing = {{t.copy(1, 1, t.dir.path())}}; }, kUnidentified},
        {"user cancels",
         [](auto& t) {
             t.runningByListing = {{t.copy(1, 1, t.bundle)}};
             t.userConfirms = false;
         },
         ""},
        {"restarted while asking",
         [](auto& t) { t.runningByListing = {{t.copy(1, 1, t.bundle)}, {t.copy(1, 2, t.bundle)}}; }, kChanged},
        {"another copy while asking",
         [](auto& t) {
             t.runningByListing = {{t.copy(1, 1, t.bundle)}, {t.copy(1, 1, t.bundle), t.copy(3, 1, t.bundle)}};
         },
         kChanged},
        {"quit refused",
         [](auto& t) {
             t.runningByListing = {{t.copy(1, 1, t.bundle)}};
             t.quitAccepted = false;
             t.checksUntilGone = 1000;
         },
         kRefused},
        {"still running after the wait",
         [](auto& t) {
             t.runningByListing = {{t.copy(1, 1, t.bundle)}};
             t.checksUntilGone = 1'000'000;
         },
         kStillRunning},
        {"came back before the reopening",
         [](auto& t) {
             t.runningByListing = {{t.copy(1, 1, t.bundle)}, {t.copy(1, 1, t.bundle)}, {t.copy(9, 9, t.bundle)}};
         },
         kChanged},
        {"opening fails", [](auto& t) { t.openWorks = false; }, kReopenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodexRoad t;
        c.arrange(t);
        EXPECT_EQ(t.run(), c.text);
        // Only an attempt to open may leave an entry in opened, and the failing open is such an
        // attempt. Each other case must stop before that.
        if (std::string(c.text) != kReopened && std::string(c.text) != kReopenFailed) {
            EXPECT_TRUE(t.opened.empty());
        }
        // A quit request is legitimate in three cases: it was refused, it had no effect, or a new
        // copy appeared after it. The last shares its text with two cases that end before the
        // request, so it is told apart by name.
        const bool mayAsk = std::string(c.text) == kStillRunning || std::string(c.text) == kRefused ||
                            std::string(c.name) == "came back before the reopening";
        if (!mayAsk) {
            EXPECT_TRUE(t.asked.empty());
        }
    }
}

TEST(SharedCodexRoad, aSecondCallWhileOneRunsDoesNothing) {
    CodexRoad t;
    t.runningByListing = {{t.copy(500, 7, t.bundle)}, {t.copy(500, 7, t.bundle)}, {}};
    // Five unsuccessful checks keep the first call waiting for the process to end.
    t.checksUntilGone = 5;
    auto first = t.reopening().openCodexWithSharedInput();
    auto second = t.reopening().openCodexWithSharedInput();
    // The second call is finished as soon as it returns, without waiting for the first. The single
    // confirmation and single opening below show that it left no trace.
    EXPECT_TRUE(second.isFinished());
    ASSERT_TRUE(test::waitUntil([&] { return first.isFinished(); }, 20s));
    EXPECT_EQ(t.confirmations, 1);
    EXPECT_EQ(t.opened.size(), 1u);
}

}  // namespace
}  // namespace vessik
