/*
 * Tests how one run of the marketplace script becomes an outcome, in two layers. The judge tests
 * feed hand-made child results to MarketplaceScript::judge, so every ending can be checked without
 * a process. The run tests start real child processes through the fake runtime and check
 * arguments, standard input, size limits and the watchdog. A success carries the value as JSON
 * text; a failure carries a code.
 */
#include "marketplace/MarketplaceScript.h"

#include <gtest/gtest.h>

#include <chrono>

#include "marketplace/FakeMarketplace.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeMarketplace;

// Builds the result of a child that ended by itself; the overflow and time-out marks keep their
// defaults, and tests set them afterwards where needed.
ChildResult exited(int status, std::string output, std::string error = {}) {
    ChildResult result;
    result.ending = ChildResult::Ending::exited;
    result.exitStatus = status;
    result.output = std::move(output);
    result.error = std::move(error);
    return result;
}

TEST(MarketplaceJudge, everyEndingOfARun) {
    const std::string authorization = R"({"code":"MCP_AUTHORIZATION_REQUIRED"})";
    // With exit status 0, output that is not a single JSON object or array gives
    // MARKETPLACE_REPLY_NOT_JSON, even if the error stream holds a report. Output that parses but
    // lacks ok as true or a value, and any other exit status, gives the code from the error
    // stream. That stream must be one JSON object with a non-empty string code; otherwise the
    // general code is used.
    const struct {
        const char* what;
        ChildResult result;
        bool ok;
        std::string valueOrCode;
    } cases[] = {
        {"value", exited(0, R"({"ok":true,"value":[1,{"a":"/"}]})"), true, R"([1,{"a":"/"}])"},
        {"null value", exited(0, "{\"ok\":true,\"value\":null}\n"), true, "null"},
        {"scalar value", exited(0, R"( {"value":"x","ok":true,"other":1} )"), true, "\"x\""},
        {"no value", exited(0, R"({"ok":true})"), false, "MCP_OPERATION_FAILED"},
        {"ok false", exited(0, R"({"ok":false,"value":1})", authorization), false, "MCP_AUTHORIZATION_REQUIRED"},
        {"ok as 1", exited(0, R"({"ok":1,"value":1})"), false, "MCP_OPERATION_FAILED"},
        {"top-level array", exited(0, "[]", authorization), false, "MCP_AUTHORIZATION_REQUIRED"},
        {"exit 1 with envelope", exited(1, R"({"ok":true,"value":1})", authorization), false,
         "MCP_AUTHORIZATION_REQUIRED"},
        {"exit 3 no report", exited(3, ""), false, "MCP_OPERATION_FAILED"},
        {"empty output", exited(0, "", authorization), false, "MARKETPLACE_REPLY_NOT_JSON"},
        {"bare scalar", exited(0, "true", authorization), false, "MARKETPLACE_REPLY_NOT_JSON"},
        {"bad JSON", exited(0, R"({"ok":true,"value":})", authorization), false, "MARKETPLACE_REPLY_NOT_JSON"},
        {"two texts", exited(0, R"({"ok":true,"value":1}{})"), false, "MARKETPLACE_REPLY_NOT_JSON"},
        {"code a number", exited(1, "", R"({"code":7})"), false, "MCP_OPERATION_FAILED"},
        {"code empty", exited(1, "", R"({"code":""})"), false, "MCP_OPERATION_FAILED"},
        {"warning before report", exited(1, "", "warning: x\n" + authorization), false, "MCP_OPERATION_FAILED"},
        {"report with white space and extra keys", exited(1, "", "\n {\"code\":\"X_Y\",\"detail\":[1]}\n"), false,
         "X_Y"},
        {"report an array", exited(1, "", R"(["MCP_REQUIRED_FIELD"])"), false, "MCP_OPERATION_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = MarketplaceScript::judge(c.result);
        EXPECT_EQ(outcome.ok, c.ok);
        // The value is compared as text and comes back without the white space around the
        // envelope.
        EXPECT_EQ(c.ok ? outcome.value : outcome.code, c.valueOrCode);
    }
}

TEST(MarketplaceJudge, limitsTimeOutAndStartFailure) {
    // The output is a complete, valid envelope, yet the overflow mark alone turns the run into a
    // failure; the report on the error stream still supplies the code.
    auto overflowed = exited(0, R"({"ok":true,"value":1})", R"({"code":"MCP_OPERATION_BUSY"})");
    overflowed.outputOverflowed = true;
    EXPECT_EQ(MarketplaceScript::judge(overflowed).code, "MCP_OPERATION_BUSY");

    // A report that is readable but marked as cut off is not used, so the general code remains.
    auto noisyErrors = exited(1, "", R"({"code":"MCP_OPERATION_BUSY"})");
    noisyErrors.errorOverflowed = true;
    EXPECT_EQ(MarketplaceScript::judge(noisyErrors).code, "MCP_OPERATION_FAILED");

    ChildResult killed;
    killed.ending = ChildResult::Ending::signaled;
    killed.signal = 15;
    // After a time-out the error text is ignored, even though it holds a well-formed report.
    killed.timedOut = true;
    killed.error = R"({"code":"MCP_OPERATION_BUSY"})";
    EXPECT_EQ(MarketplaceScript::judge(killed).code, "MCP_OPERATION_FAILED");

    ChildResult notStarted;
    // A start error is a failure of its own kind, apart from whatever a started script may report.
    notStarted.startErrno = 2;
    EXPECT_EQ(MarketplaceScript::judge(notStarted).code, "MARKETPLACE_START_FAILED");
}

class MarketplaceRun : public ::testing::Test {
protected:
    // Runs one operation in the fake runtime. m_state is a member, so a test can change the
    // directory before calling this.
    MarketplaceScript::Outcome run(const std::string& operation, std::optional<std::string> id = std::nullopt,
                                   std::string request = "{}", std::chrono::milliseconds watchdog = 20s) {
        return MarketplaceScript::run(
            {m_fake.runtime(), operation, m_state, "dorvo", std::move(id), std::move(request), watchdog});
    }

    FakeMarketplace m_fake;
    std::string m_state = "/tmp/state dir";
};

TEST_F(MarketplaceRun, passesEachValueAsOneArgumentAndTheRequestOnStandardInput) {
    m_fake.script(test::succeed("null"));
    // The leading dash and the spaces, here and in the id below, would show if a value were split
    // by a shell or joined with its option.
    m_state = "-state dir with spaces";
    EXPECT_TRUE(run("enable", std::string("-id with space"), R"({"values":{"k":"v"}})").ok);
    EXPECT_EQ(m_fake.lastArguments(),
              (std::vector<std::string>{m_fake.runtime() + "/bin/mcp-marketplace.mjs", "enable", "--state-directory",
                                        "-state dir with spaces", "--app", "dorvo", "--id", "-id with space"}));
    EXPECT_EQ(m_fake.lastRequest(), R"({"values":{"k":"v"}})");

    EXPECT_TRUE(run("list").ok);
    EXPECT_EQ(m_fake.lastArguments().size(), 6u);
}

TEST_F(MarketplaceRun, outputLimitIsExactlyFourMebibytes) {
    // The envelope around an empty value takes 22 bytes. For a limit of 4194304 the filler is
    // therefore 4194282 letters, and the value with its two quotes is 4194284 bytes long.
    const std::size_t frame = std::string(R"({"ok":true,"value":""})").size();
    const auto envelopeOf = [&](std::size_t total) {
        return "printf '{\"ok\":true,\"value\":\"'; head -c " + std::to_string(total - frame) +
               " /dev/zero | tr '\\000' a; printf '\"}'\n";
    };
    m_fake.script(envelopeOf(MarketplaceScript::kOutputLimit));
    const auto exact = run("list");
    ASSERT_TRUE(exact.ok) << exact.code;
    EXPECT_EQ(exact.value.size(), MarketplaceScript::kOutputLimit - frame + 2);

    // A single byte over the limit fails the run, although the script itself exits normally.
    m_fake.script(envelopeOf(MarketplaceScript::kOutputLimit + 1));
    EXPECT_EQ(run("list").code, "MCP_OPERATION_FAILED");
    m_fake.script(envelopeOf(MarketplaceScript::kOutputLimit + 1) + "printf '{\"code\":\"MCP_X\"}' >&2\n");
    EXPECT_EQ(run("list").code, "MCP_X");
}

TEST_F(MarketplaceRun, aFloodOnBothPipesNeitherStallsNorGrowsWithoutBound) {
    // Errors first, far beyond a pipe's buffer, then the envelope: a reader that took the
    // output first would wait for ever.
    m_fake.script("head -c 3000000 /dev/zero >&2\n" + test::succeed("1") + "\n");
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run("list", std::nullopt, "{}", 20s);
    EXPECT_TRUE(outcome.ok) << outcome.code;
    // The script needs only a moment; a stalled reader would run into the 20-second watchdog
    // instead.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Far more than the limit, so the run must end as a failure instead of collecting it all.
    m_fake.script("head -c 50000000 /dev/zero\n");
    EXPECT_EQ(run("list").code, "MCP_OPERATION_FAILED");
}

TEST_F(MarketplaceRun, watchdogEndsAScriptThatNeverAnswers) {
    // The background sleep inherits both pipes. If only the shell were ended, a reader waiting for
    // the pipes to close would hang for up to 60 seconds.
    m_fake.script("printf '{\"code\":\"MCP_OPERATION_BUSY\"}' >&2\nsleep 60 & wait\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("list", std::nullopt, "{}", 300ms).code, "MCP_OPERATION_FAILED");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // This script ignores TERM, so the run ends only if something stronger follows.
    m_fake.script("trap '' TERM\nwhile :; do sleep 1; done\n");
    EXPECT_EQ(run("list", std::nullopt, "{}", 200ms).code, "MCP_OPERATION_FAILED");
}

TEST_F(MarketplaceRun, missingNodeIsAStartFailure) {
    // An empty directory holds nothing to start, which must give the start failure and not a
    // failed operation.
    test::TempDir empty;
    const auto outcome = MarketplaceScript::run({empty.path(), "list", m_state, "dorvo", std::nullopt, "{}", 5s});
    EXPECT_EQ(outcome.code, "MARKETPLACE_START_FAILED");
}

TEST_F(MarketplaceRun, aScriptThatIgnoresItsRequestIsJudgedByItsAnswer) {
    // The script closes its standard input at once, while the request is over a mebibyte and more
    // than a pipe normally holds. The write must fail, and that failure must not hide the code the
    // script reports.
    m_fake.script("exec 0<&-\n" + test::report("MCP_REQUIRED_FIELD") + "\n");
    EXPECT_EQ(run("enable", std::string("i"), std::string(1 << 20, ' ') + "{}").code, "MCP_REQUIRED_FIELD");
}

}  // namespace
}  // namespace vessik
