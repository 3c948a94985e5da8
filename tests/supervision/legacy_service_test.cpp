// The legacy service: the probe against a stand-in systemctl for every state the user manager
// reports, and the migration's report cut to its cap without splitting a character.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Unicode.h"
#include "supervision/FakeRuntime.h"
#include "supervision/LegacyService.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Probe = LegacyService::Probe;
using test::FakeRuntime;

std::string showing(const std::string& load, const std::string& active, const std::string& sub) {
    return "printf 'LoadState=" + load + "\\nActiveState=" + active + "\\nSubState=" + sub + "\\n'";
}

TEST(LegacyServiceProbe, loadedOnlyWhileTheUserManagerHasTheUnitInCharge) {
    struct Case {
        const char* load;
        const char* active;
        const char* sub;
        Probe expected;
    };
    const Case cases[] = {
        {"not-found", "inactive", "dead", Probe::notLoaded},
        {"loaded", "inactive", "dead", Probe::notLoaded},
        {"loaded", "failed", "failed", Probe::notLoaded},
        {"masked", "inactive", "dead", Probe::notLoaded},
        {"error", "failed", "failed", Probe::notLoaded},
        {"loaded", "active", "running", Probe::loaded},
        {"loaded", "active", "exited", Probe::loaded},
        {"loaded", "reloading", "reload", Probe::loaded},
        {"loaded", "deactivating", "stop-sigterm", Probe::loaded},
        {"loaded", "activating", "start", Probe::loaded},
        // Waiting in its restart delay, as systemd reports it in its various versions.
        {"loaded", "activating", "auto-restart", Probe::loaded},
        {"loaded", "failed", "auto-restart", Probe::loaded},
        {"loaded", "inactive", "auto-restart", Probe::loaded},
        {"bad-setting", "active", "running", Probe::loaded},
    };
    FakeRuntime fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.load) + " " + c.active + " " + c.sub);
        fake.behave("systemctl", showing(c.load, c.active, c.sub));
        const auto result = LegacyService::probe(fake.systemctl(), 10s);
        EXPECT_EQ(result.probe, c.expected);
        EXPECT_EQ(fake.arguments("systemctl"),
                  (std::vector<std::string>{"--user", "show", "com.tesmor.vessik-codex-connector.service", "-p",
                                            "LoadState,ActiveState,SubState"}));
    }
}

TEST(LegacyServiceProbe, anUnreachableManagerOrAMissingToolIsNotLoadedAndSilenceTimesOut) {
    struct Case {
        const char* name;
        const char* behaviour;  // nullptr: no systemctl at all
        Probe expected;
    };
    const Case cases[] = {
        {"no user manager to ask", "echo 'Failed to connect to bus' >&2; exit 1", Probe::notLoaded},
        {"an answer without the properties", "exit 0", Probe::notLoaded},
        {"properties without the unit's state", "printf 'Id=x\\n'", Probe::notLoaded},
        {"no answer in time", "exec sleep 30", Probe::timedOut},
        {"no systemctl", nullptr, Probe::notLoaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRuntime fake;
        if (c.behaviour) fake.behave("systemctl", c.behaviour);
        else ::unlink(fake.systemctl().c_str());
        // Generous, so a loaded machine's slow start is never taken for silence.
        EXPECT_EQ(LegacyService::probe(fake.systemctl(), 3000ms).probe, c.expected);
    }
}

TEST(LegacyServiceReport, utf8PrefixNeverEndsInsideACharacter) {
    const std::string text = "ab字😀";  // 1, 1, 3 and 4 bytes
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab字"}, {6, "ab字"}, {8, "ab字"}, {9, "ab字😀"}, {100, text},
    };
    for (const auto& [maximum, expected] : cases)
        EXPECT_EQ(LegacyService::utf8Prefix(text, maximum), expected) << maximum;
}

TEST(LegacyServiceReport, aLongReportIsCutAtACharacterBoundaryNotDropped) {
    constexpr std::size_t kCap = LegacyService::kMaintenanceOutputCap;
    struct Case {
        const char* name;
        std::string output;
        std::string error;
        std::string expected;
    };
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "字";  // 6000 bytes
    const std::string ascii(kCap - 1, 'a');       // the next character straddles the cut
    const Case cases[] = {
        {"70 KiB on standard output", ascii + wide, "", ascii},
        {"standard output over the cap, then standard error", ascii + wide, "joined", ascii + "j"},
        {"joined streams over the cap", std::string(kCap - 4, 'b'), wide, std::string(kCap - 4, 'b') + "字"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRuntime fake;
        fake.writeData("out", c.output);
        fake.writeData("err", c.error);
        fake.behave("peer-migrate-legacy.mjs", R"(cat "$R/out"; cat "$R/err" >&2; exit 1)");
        const auto outcome = LegacyService::migrate(fake.runtime());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_LE(outcome.output.size(), kCap);
        EXPECT_TRUE(unicode::isValidUtf8(outcome.output));
        EXPECT_EQ(outcome.output.size(), c.expected.size());
        EXPECT_TRUE(outcome.output == c.expected);
    }
}

}  // namespace
}  // namespace vessik
