#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision/RuntimeLogSummary.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using Site = RuntimeLogSummary::FailureSite;
using test::TempDir;

std::string repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

TEST(DiagnosticTail, ReadsWhatGrewSinceTheOffset) {
    TempDir dir;
    const std::string before(500, 'a'), grown(100, 'b');
    const auto log = dir.write("runtime.log", before + grown);
    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(log, 65536, 500), grown);
    // Nothing new since the offset is empty data, not none.
    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(log, 65536, 600), std::string());
    // A log now shorter than the offset was replaced: none.
    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(log, 65536, 601), std::nullopt);
}

TEST(DiagnosticTail, KeepsOnlyTheLastMaximumBytes) {
    TempDir dir;
    std::string big(1 << 20, 'x');
    big.replace(big.size() - 65536, 6, "START:");
    const auto path = dir.write("big.json", big);
    const auto tail = RuntimeLogSummary::diagnosticTail(path, 65536);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 65536u);
    EXPECT_EQ(tail->substr(0, 6), "START:");
    // The offset wins over the size window when it lies later.
    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(path, 65536, (1 << 20) - 10)->size(), 10u);
}

TEST(DiagnosticTail, RefusesFilesSomeoneElseCouldHaveWritten) {
    TempDir dir;
    const auto good = dir.write("good.log", "ok\n", 0644);
    const auto groupWritable = dir.write("g.log", "x", 0620);
    const auto otherWritable = dir.write("o.log", "x", 0602);
    const auto link = dir.file("link.log");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const auto folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(good, 65536), "ok\n") << "read permission for others is fine";
    for (const auto& path : {groupWritable, otherWritable, link, folder, fifo, dir.file("missing")}) {
        EXPECT_EQ(RuntimeLogSummary::diagnosticTail(path, 65536), std::nullopt) << path;
    }
}

TEST(DiagnosticTail, RefusesAnotherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    TempDir dir;
    const auto path = dir.write("foreign.log", "EADDRINUSE\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RuntimeLogSummary::diagnosticTail(path, 65536), std::nullopt);
}

TEST(DiagnosticLogCodes, CountsWholeWordsOncePerLine) {
    struct Case {
        std::string log;
        std::map<std::string, int> expected;
    };
    const std::vector<Case> cases = {
        {"Error: listen EADDRINUSE: address already in use\n", {{"EADDRINUSE", 1}}},
        {"xEADDRINUSE\nEADDRINUSEx\n_EADDRINUSE\nEADDRINUSE_\n9EADDRINUSE\nEADDRINUSE1\n", {}},
        {"EACCES then EACCES again\n", {{"EACCES", 1}}},
        {"EACCES EPERM\nEPERM\n", {{"EACCES", 1}, {"EPERM", 2}}},
        {"\"code\":\"ERR_MODULE_NOT_FOUND\"\n", {{"ERR_MODULE_NOT_FOUND", 1}}},
        // A longer known code is not also counted as its shorter neighbour.
        {"PEER_EXISTING_STATE_PRIVACY_INVALID\n", {{"PEER_EXISTING_STATE_PRIVACY_INVALID", 1}}},
        {"TypeError: x\n\n\nRangeError\n", {{"TypeError", 1}, {"RangeError", 1}}},
        {"no codes here\n", {}},
        {"\xff\xfe"
         "EPERM\xff\n",
         {{"EPERM", 1}}},
        {"EADDRINUSE", {{"EADDRINUSE", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(RuntimeLogSummary::diagnosticLogCodes(c.log), c.expected) << c.log;
}

TEST(DiagnosticLogCodes, LooksOnlyAtTheLast500NonEmptyLines) {
    // 300 lines naming ENOENT, then 500 lines naming EPERM, with empty lines in between that
    // must not push ENOENT lines back into the window.
    const std::string log = repeat("ENOENT\n", 300) + repeat("EPERM\n\n", 500);
    const auto counts = RuntimeLogSummary::diagnosticLogCodes(log);
    EXPECT_EQ(counts, (std::map<std::string, int>{{"EPERM", 500}}));

    const auto mixed = RuntimeLogSummary::diagnosticLogCodes(repeat("ENOENT\n", 301) + repeat("EPERM\n", 499));
    EXPECT_EQ(mixed, (std::map<std::string, int>{{"ENOENT", 1}, {"EPERM", 499}}));
}

TEST(DiagnosticFailureSites, FindsStackFramesInKnownModules) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<Site> expected;
    };
    const std::vector<Case> cases = {
        {"closing parenthesis", "    at listen (/app/connector/peer-main.mjs:120:15)\n", {{"peer-main.mjs", 120}}},
        {"white space after", "at /x/peer-preflight.mjs:7:1 more\n", {{"peer-preflight.mjs", 7}}},
        {"end of text", "at /x/peer-ice-host.mjs:3:9", {{"peer-ice-host.mjs", 3}}},
        {"backslash path", "at C:\\r\\identity-store.mjs:44:2 x", {{"identity-store.mjs", 44}}},
        {"no slash before the module", "peer-main.mjs:120:15)\n", {}},
        {"line 0", "at (/a/peer-main.mjs:0:15)\n", {}},
        {"column of 6 digits", "at (/a/peer-main.mjs:12:123456)\n", {}},
        {"line of 8 digits", "at (/a/peer-main.mjs:12345678:1)\n", {}},
        {"line of 7 digits", "at (/a/peer-main.mjs:1234567:1)\n", {{"peer-main.mjs", 1234567}}},
        {"glued text after the column", "at /a/peer-main.mjs:12:3abc\n", {}},
        {"unknown module", "at (/a/other.mjs:12:3)\n", {}},
        {"longer name ending in a module", "at (/a/xpeer-main.mjs:12:3)\n", {}},
        {"same site twice, grouped by module in table order",
         "at (/a/peer-relay-host.mjs:5:1)\nat (/a/peer-main.mjs:9:1)\nat (/a/peer-main.mjs:9:2)\nat (/a/peer-main.mjs:2:1)\n",
         {{"peer-main.mjs", 9}, {"peer-main.mjs", 2}, {"peer-relay-host.mjs", 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(RuntimeLogSummary::diagnosticFailureSites(c.log), c.expected) << c.name;
}

TEST(DiagnosticFailureSites, StopsAtTwelveSites) {
    std::string log;
    for (int line = 1; line <= 20; ++line) log += "at (/a/peer-main.mjs:" + std::to_string(line) + ":1)\n";
    log += "at (/a/peer-preflight.mjs:1:1)\n";
    const auto sites = RuntimeLogSummary::diagnosticFailureSites(log);
    ASSERT_EQ(sites.size(), 12u);
    for (const auto& site : sites) EXPECT_EQ(site.module, "peer-main.mjs");
    EXPECT_EQ(sites.back().line, 12);

    const std::string repeated = repeat("at (/a/peer-main.mjs:1:1)\n", 10);
    EXPECT_EQ(RuntimeLogSummary::diagnosticFailureSites(repeated), (std::vector<Site>{{"peer-main.mjs", 1}}));
}

TEST(DiagnosticFailureSites, WritesModuleAndLineAsJson) {
    const auto json = RuntimeLogSummary::toJson({{"peer-main.mjs", 120}});
    EXPECT_EQ(json.dump(), R"([{"line":120,"module":"peer-main.mjs"}])");
}

}  // namespace
}  // namespace vessik
