// The runtime's scripts run through a fake node: command lines, caps, exit-status rules,
// watchdogs and the decoding of their answers.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "supervision/FakeRuntime.h"
#include "supervision/RuntimeScripts.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeRuntime;
using Clock = std::chrono::steady_clock;

// Tests give the fake node a shell snippet under a script's file name, call the matching
// RuntimeScripts function, then read back the arguments, working folder and state variable that
// script received. The fixture owns the runtime and state folders and a Host with short time
// limits, which a test alters before the call it should affect. A later behave for the same name
// replaces the snippet, so one test can step through several answers. The scripts differ in what
// they tolerate: a non-zero exit spoils some answers and leaves others valid. The last test needs
// no process and checks the reduced port report alone.
constexpr const char* kUpgrade = "mac-runtime-upgrade-v1.mjs";
// These names are the keys for snippets and recordings, without a folder. Whether a script lies in
// connector or PortRecovery is checked through its recorded arguments.
constexpr const char* kPort = "port-recovery.mjs";
constexpr const char* kInstall = "upgrade-diagnostics.mjs";
constexpr const char* kStartup = "peer-preflight.mjs";
constexpr const char* kSnapshot = "runtime-diagnostic-snapshot-v1.mjs";

// Limits are short enough to let a test run into them, yet leave a shell time to start and print.
// A script that hangs costs about 2.5 s plus the 0.5 s grace, well under the 10 s bound that the
// watchdog tests assert.
RuntimeScripts::Host fastHost() {
    RuntimeScripts::Host host;
    host.build = "77";
    host.listenPort = "10444";
    host.platformVersion = "Linux test";
    host.upgradeTimeout = 2500ms;
    host.upgradeDiagnosticTimeout = 2500ms;
    host.portRecoveryTimeout = 2500ms;
    host.installationDiagnosticTimeout = 2500ms;
    host.startupDiagnosticTimeout = 2500ms;
    host.runtimeDiagnosticTimeout = 2500ms;
    host.grace = 500ms;
    return host;
}

class RuntimeScriptsTest : public ::testing::Test {
protected:
    FakeRuntime fake;
    // A fresh copy per test, because gtest builds a new fixture for each one; resetting build or
    // listenPort in one test cannot leak into the next.
    RuntimeScripts::Host host = fastHost();
    std::string runtime = fake.runtime();
    std::string state = fake.stateDirectory();
};

TEST_F(RuntimeScriptsTest, upgradeCheckCommandLineCarriesFoldersVersionAndFlagsInOrder) {
    fake.behave(
        kUpgrade,
        R"(printf '{"action":"reuse","reason":"R","upgraded":true,"forced":false,"independentJobsRetained":2,"interactiveProgram":"codex","probeReason":"P","extra":1}')");
    // The runtime folder is passed with a trailing slash on purpose: the expected paths below have
    // a single slash, and both --runtime-root and the working folder come out without it. The
    // unknown "extra" key in the answer must not spoil the verdict.
    const auto verdict = RuntimeScripts::upgradeCheck(host, runtime + "/", state, true, true, true);
    EXPECT_EQ(verdict.action, "reuse");
    EXPECT_EQ(verdict.reason, "R");
    EXPECT_EQ(verdict.upgraded, true);
    EXPECT_EQ(verdict.forced, false);
    EXPECT_EQ(verdict.independentJobsRetained, 2);
    EXPECT_EQ(verdict.interactiveProgram, "codex");
    EXPECT_EQ(verdict.probeReason, "P");
    // The order is part of the contract, since whole vectors are compared. The three true flags
    // become the last three arguments, and the 1.2.3 after --target comes from the runtime's
    // package rather than from the caller.
    const std::vector<std::string> expected = {runtime + "/connector/mac-runtime-upgrade-v1.mjs",
                                               "--state",
                                               state,
                                               "--target",
                                               "1.2.3",
                                               "--runtime-root",
                                               runtime,
                                               "--probe",
                                               runtime + "/connector/native/handoffscope",
                                               "--confirmed-terminal-idle",
                                               "--confirmed-force",
                                               "--inspect-only"};
    EXPECT_EQ(fake.arguments(kUpgrade), expected);
    EXPECT_EQ(fake.workingDirectory(kUpgrade), runtime);
}

TEST_F(RuntimeScriptsTest, upgradeCheckWithoutUsablePackageStartsNothing) {
    // Each package lacks a usable version string in its own way: no file at all (the empty entry),
    // no version key, a number as version, an array instead of an object, and a name alone.
    for (const char* package : {"", "{}", R"({"version":3})", "[]", R"({"name":"x"})"}) {
        SCOPED_TRACE(package);
        if (*package) {
            fake.writePackage(package);
        } else {
            fake.removePackage();
        }
        EXPECT_EQ(RuntimeScripts::upgradeCheck(host, runtime, state, false, false, false),
                  RuntimeScripts::UpgradeResult::fallback());
        EXPECT_EQ(RuntimeScripts::readUpgradeDiagnostic(host, runtime, state), std::nullopt);
        // The fallback could also come from a script that ran and failed, so the test checks
        // separately that the script was not started.
        EXPECT_FALSE(fake.called(kUpgrade));
    }
}

// One scripted answer: the label for failure output, the shell snippet that prints it, and whether
// the caller should see the printed verdict or the fallback.
struct AnswerCase {
    const char* name;
    std::string snippet;
    bool decoded;
};

TEST_F(RuntimeScriptsTest, upgradeAnswersThatAreNotExactlyOneVerdictFallBack) {
    // The verdict {"action":"start"} is 18 bytes long, so 4096 - 18 = 4078 trailing spaces bring
    // it to exactly 4096. JSON allows trailing white space, which leaves the length as the sole
    // difference between this answer and the 4097-byte one.
    const std::string exact = std::string(R"({"action":"start"})") + std::string(4096 - 18, ' ');
    const std::string over = exact + " ";
    fake.writeData("exact", exact);
    fake.writeData("over", over);
    // Wrongly typed optional fields refuse the whole verdict instead of being dropped, as
    // "reason":5 and 1.5 jobs show. A non-zero exit, by contrast, leaves a complete verdict valid.
    const AnswerCase cases[] = {
        {"plain verdict", R"(printf '{"action":"start"}')", true},
        {"exactly the cap", R"(cat "$R/exact")", true},
        {"one byte over the cap", R"(cat "$R/over")", false},
        {"log line before the JSON", R"(echo starting; printf '{"action":"start"}')", false},
        {"reason as a number", R"(printf '{"action":"start","reason":5}')", false},
        {"action missing", R"(printf '{"reason":"X"}')", false},
        {"action null", R"(printf '{"action":null}')", false},
        {"jobs as a float", R"(printf '{"action":"start","independentJobsRetained":1.5}')", false},
        {"two documents", R"(printf '{"action":"start"}{"action":"start"}')", false},
        {"nothing", "exit 0", false},
        {"verdict then non-zero exit", R"(printf '{"action":"start"}'; exit 3)", true},
        {"flood", "head -c 1000000 /dev/zero | tr '\\0' x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.behave(kUpgrade, c.snippet);
        const auto verdict = RuntimeScripts::upgradeCheck(host, runtime, state, false, false, false);
        EXPECT_EQ(verdict.action == "start", c.decoded);
        // A refused answer must equal the complete fallback, so no field of a half-decoded verdict
        // may slip through.
        if (!c.decoded) {
            EXPECT_EQ(verdict, RuntimeScripts::UpgradeResult::fallback());
        }
    }
}

TEST_F(RuntimeScriptsTest, verdictPrintedBeforeTheWatchdogStillCounts) {
    // The script prints its verdict at once and then outlives the 2.5 s limit. What was read
    // before the stop is still decoded, and the 10 s bound shows that the caller did not wait out
    // the 30 s sleep.
    fake.behave(kUpgrade, R"(printf '{"action":"reuse"}'; sleep 30)");
    const auto started = Clock::now();
    EXPECT_EQ(RuntimeScripts::upgradeCheck(host, runtime, state, false, false, false).action, "reuse");
    EXPECT_LT(Clock::now() - started, 10s);
}

TEST_F(RuntimeScriptsTest, scriptsThatIgnoreTheirWatchdogOrLeaveGrandchildrenNeverHoldTheCaller) {
    // The first script ignores SIGTERM, so a polite stop is not enough to end it. In the second
    // the script itself exits, but its background child inherits standard output, and waiting for
    // end of file would take 30 s. The third prints nothing and so has no verdict to keep.
    const AnswerCase cases[] = {
        {"ignores SIGTERM", R"(trap '' TERM; printf '{"action":"reuse"}'; while :; do sleep 1; done)", true},
        {"grandchild keeps the pipe", R"(printf '{"action":"reuse"}'; (trap '' TERM; sleep 30) & exit 0)", true},
        {"hangs silently", "exec sleep 30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.behave(kUpgrade, c.snippet);
        const auto started = Clock::now();
        const auto verdict = RuntimeScripts::upgradeCheck(host, runtime, state, false, false, false);
        EXPECT_EQ(verdict.action == "reuse", c.decoded);
        EXPECT_LT(Clock::now() - started, 10s);
    }
}

TEST_F(RuntimeScriptsTest, upgradeDiagnosticIsHeaderPlatformAndOutput) {
    fake.behave(kUpgrade, R"(printf 'line one\n{"targetVersion":"1.2.3"}\n')");
    // The header lines come from host.build and host.platformVersion, and the script's output
    // follows byte for byte. It is not parsed, so plain text and JSON may be mixed.
    EXPECT_EQ(RuntimeScripts::readUpgradeDiagnostic(host, runtime, state),
              "Vessik Connector 77\nLinux test\nline one\n{\"targetVersion\":\"1.2.3\"}\n");
    const auto arguments = fake.arguments(kUpgrade);
    // Ten arguments are the script path, the four option and value pairs of the upgrade check, and
    // --diagnose-only in place of the confirmation flags.
    ASSERT_EQ(arguments.size(), 10u);
    EXPECT_EQ(arguments.back(), "--diagnose-only");
    EXPECT_NE(fake.workingDirectory(kUpgrade), runtime);

    host.build.reset();
    // Without a build the header shows a question mark; "Vessik Connector ?" and its newline are
    // 19 characters.
    EXPECT_EQ(RuntimeScripts::readUpgradeDiagnostic(host, runtime, state)->substr(0, 19), "Vessik Connector ?\n");
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this output is refused as a whole and not
    // even the header is returned.
    fake.behave(kUpgrade, R"(printf '\377\376')");
    EXPECT_EQ(RuntimeScripts::readUpgradeDiagnostic(host, runtime, state), std::nullopt);
}

TEST_F(RuntimeScriptsTest, portRecoveryPassesTheConfirmationOnlyWithItsToken) {
    fake.behave(
        kPort,
        R"(printf '{"state":"occupied","port":10444,"owners":[{"pid":42,"port":10444,"canSignal":true,"processName":"node"}],"canClean":true,"confirmationToken":"tok","mode":"force","reason":"X"}')");
    // The listen port goes to the script as it stands, without a check for digits; the script's
    // own answer supplies the numeric port of each owner.
    host.listenPort = "not-a-port";
    const auto finding = RuntimeScripts::readPortRecovery(host, runtime, state, std::nullopt);
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->owners.size(), 1u);
    EXPECT_EQ(finding->owners[0].pid, 42);
    EXPECT_EQ(finding->canClean, true);
    const std::string resources = fake.resources();
    std::vector<std::string> plain = {
        resources + "/PortRecovery/port-recovery.mjs", "--port", "not-a-port", "--state", state, "--probe",
        resources + "/PortRecovery/sockpeek"};
    EXPECT_EQ(fake.arguments(kPort), plain);

    struct ModeCase {
        std::optional<std::string> token;
        std::optional<std::string> mode;
        std::vector<std::string> extra;
    };
    // Without a token the mode is ignored and the command line stays that of a plain look. With a
    // token, the exact lower-case "force" is kept, while "Force" and a missing mode both become
    // "normal".
    const ModeCase modes[] = {
        {std::nullopt, "force", {}},
        {"tok", "force", {"--confirmed-token", "tok", "--mode", "force"}},
        {"tok", "Force", {"--confirmed-token", "tok", "--mode", "normal"}},
        {"tok", std::nullopt, {"--confirmed-token", "tok", "--mode", "normal"}},
    };
    for (const auto& m : modes) {
        RuntimeScripts::PortConflict confirmation = *finding;
        confirmation.confirmationToken = m.token;
        confirmation.mode = m.mode;
        ASSERT_TRUE(RuntimeScripts::readPortRecovery(host, runtime, state, confirmation));
        auto expected = plain;
        expected.insert(expected.end(), m.extra.begin(), m.extra.end());
        EXPECT_EQ(fake.arguments(kPort), expected);
    }
}

TEST_F(RuntimeScriptsTest, portRecoveryDefaultPortAndRejectedAnswers) {
    host.listenPort.reset();
    // With no listenPort and an environment holding PATH alone, the default 10444 is used. Index 2
    // is the value after the script path and --port.
    host.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    fake.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
    ASSERT_TRUE(RuntimeScripts::readPortRecovery(host, runtime, state, std::nullopt));
    EXPECT_EQ(fake.arguments(kPort).at(2), "10444");
    // In turn: owners missing, an owner without canSignal, canClean as a string, and text that is
    // not JSON. One bad field refuses the whole finding.
    for (const char* answer : {R"({"state":"clear"})", R"({"state":"clear","owners":[{"pid":1,"port":2}]})",
                               R"({"state":"clear","owners":[],"canClean":"yes"})", "garbage"}) {
        SCOPED_TRACE(answer);
        // The answer travels through a data file, which spares it from shell quoting inside the
        // snippet.
        fake.writeData("answer", answer);
        fake.behave(kPort, R"(cat "$R/answer")");
        EXPECT_EQ(RuntimeScripts::readPortRecovery(host, runtime, state, std::nullopt), std::nullopt);
    }
}

TEST_F(RuntimeScriptsTest, installationDiagnosticNeedsStatusZero) {
    // The output is complete, yet status 1 discards it, unlike the upgrade check. The script has
    // still run, so its arguments can be read afterwards.
    fake.behave(kInstall, R"(printf '{"summaryCode":"X"}'; exit 1)");
    EXPECT_EQ(RuntimeScripts::readInstallationDiagnostic(host, runtime, state, true), std::nullopt);
    const std::string resources = fake.resources();
    EXPECT_EQ(fake.arguments(kInstall), (std::vector<std::string>{resources + "/PortRecovery/upgrade-diagnostics.mjs",
                                                                  state, runtime, "record-risk", "77"}));
    fake.behave(kInstall, R"(printf '{"summaryCode":"X"}')");
    // The flag selects "record-risk" or "report" as the fourth argument, and a missing build is
    // passed as "0" so that the positions stay fixed.
    host.build.reset();
    EXPECT_EQ(RuntimeScripts::readInstallationDiagnostic(host, runtime, state, false), R"({"summaryCode":"X"})");
    EXPECT_EQ(fake.arguments(kInstall).at(3), "report");
    EXPECT_EQ(fake.arguments(kInstall).at(4), "0");
}

TEST_F(RuntimeScriptsTest, startupDiagnosticRunsTheInlineModuleWithTheStateDirectory) {
    // The JSON is cut off in mid-word and the script then hangs into its watchdog. The caller gets
    // the fragment unchanged: this reader neither parses the text nor requires a normal exit.
    fake.behave(kStartup, R"(printf '{"readyToStage":tr'; sleep 30)");
    EXPECT_EQ(RuntimeScripts::readStartupDiagnostic(host, runtime, state), R"({"readyToStage":tr)");
    const auto arguments = fake.arguments(kStartup);
    ASSERT_GE(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "--input-type=module");
    EXPECT_EQ(arguments[1], "--eval");
    EXPECT_EQ(arguments.back(), runtime + "/connector/peer-preflight.mjs");
    EXPECT_EQ(fake.workingDirectory(kStartup), runtime);
    EXPECT_EQ(fake.stateDirVariable(kStartup), state);
}

TEST_F(RuntimeScriptsTest, runtimeDiagnosticNeedsStatusZeroAndTakesTheStatePath) {
    fake.behave(kSnapshot, R"(printf '{"available":false}')");
    EXPECT_EQ(RuntimeScripts::readRuntimeDiagnostic(host, runtime, state), R"({"available":false})");
    const auto arguments = fake.arguments(kSnapshot);
    // The size is asserted first because size() - 2 is unsigned and would wrap on a shorter list.
    ASSERT_GE(arguments.size(), 5u);
    EXPECT_EQ(arguments[arguments.size() - 2], runtime + "/connector/runtime-diagnostic-snapshot-v1.mjs");
    EXPECT_EQ(arguments.back(), state);
    // The shell kills itself after printing, so the process ends by a signal and has no exit
    // status of zero; the output is discarded.
    fake.behave(kSnapshot, R"(printf '{"available":false}'; kill -9 $$)");
    EXPECT_EQ(RuntimeScripts::readRuntimeDiagnostic(host, runtime, state), std::nullopt);
}

TEST_F(RuntimeScriptsTest, missingNodeGivesEveryFallback) {
    ::unlink((runtime + "/node").c_str());
    // With the node file unlinked no script can start, and each call must report that as its
    // ordinary empty result rather than throw.
    EXPECT_EQ(RuntimeScripts::upgradeCheck(host, runtime, state, false, false, false),
              RuntimeScripts::UpgradeResult::fallback());
    EXPECT_EQ(RuntimeScripts::readPortRecovery(host, runtime, state, std::nullopt), std::nullopt);
    EXPECT_EQ(RuntimeScripts::readInstallationDiagnostic(host, runtime, state, true), std::nullopt);
    EXPECT_EQ(RuntimeScripts::readStartupDiagnostic(host, runtime, state), std::nullopt);
}

TEST(PublicPortDiagnostic, dropsTokenCleanupAndModeAndNamesUnknownOwners) {
    EXPECT_EQ(RuntimeScripts::publicPortDiagnostic(std::nullopt).dump(), R"({"available":false})");
    RuntimeScripts::PortConflict finding;
    finding.state = "occupied";
    // Fields are pid, port, processName, applicationName and canSignal. The first owner has
    // neither name, and the report shows "unknown" for the process but an empty string for the
    // application.
    finding.owners = {{7, 10444, std::nullopt, std::nullopt, true}, {8, 10444, "node", "Vessik", false}};
    finding.canClean = true;
    finding.confirmationToken = "secret";
    finding.mode = "force";
    EXPECT_EQ(
        RuntimeScripts::publicPortDiagnostic(finding).dump(),
        R"({"available":true,"state":"occupied","owners":[{"pid":7,"port":10444,"processName":"unknown","applicationName":"","canSignal":true},{"pid":8,"port":10444,"processName":"node","applicationName":"Vessik","canSignal":false}]})");
    // Port and reason were absent from the first dump because they were unset; once set they are
    // appended after the owners. canClean, token and mode are still set here and still left out.
    finding.port = 10444;
    finding.reason = "R";
    EXPECT_EQ(
        RuntimeScripts::publicPortDiagnostic(finding).dump(),
        R"({"available":true,"state":"occupied","owners":[{"pid":7,"port":10444,"processName":"unknown","applicationName":"","canSignal":true},{"pid":8,"port":10444,"processName":"node","applicationName":"Vessik","canSignal":false}],"port":10444,"reason":"R"})");
}

}  // namespace
}  // namespace vessik
