// The ledger's time-zone verdicts are the same on every machine: neither TZ nor /etc/localtime
// may change whether a signed observation is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace vessik {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs `command` through /bin/sh and returns its exit status and standard output.
Outcome run(const std::string& command) {
    Outcome result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Everything but the line that names the machine's own zone.
std::vector<std::string> verdictsOf(const Outcome& outcome) {
    auto lines = linesOf(outcome.output);
    if (!lines.empty() && lines.front().starts_with("system ")) lines.erase(lines.begin());
    return lines;
}

const std::string kChecker = test::builtProgram("ledger_zone_verdicts");
// A zone no test machine runs in: 12:45 ahead of UTC, with daylight saving time.
const std::string kOtherZone = "/usr/share/zoneinfo/Pacific/Chatham";

TEST(MachineZone, verdictsDoNotFollowTheTZVariable) {
    const Outcome plain = run("env -u TZ " + kChecker);
    ASSERT_EQ(plain.status, 0);
    ASSERT_GT(verdictsOf(plain).size(), 40u);
    const Outcome other = run("env TZ=Pacific/Chatham " + kChecker);
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(verdictsOf(other), verdictsOf(plain));
}

TEST(MachineZone, verdictsDoNotFollowTheMachineLocaltime) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root; not run";
    if (run("unshare -m true 2>/dev/null").status != 0) GTEST_SKIP() << "unshare -m is not permitted here; not run";

    const Outcome plain = run("env -u TZ " + kChecker);
    ASSERT_EQ(plain.status, 0);

    // In a private mount namespace /etc/localtime names another zone: a regular file is covered
    // by a bind mount, a symbolic link is replaced in an overlay of /etc. The real /etc is untouched.
    const test::TempDir scratch;
    const std::string script =
        "set -e; mount --make-rprivate /; "
        "if [ -e /etc/localtime ] && [ ! -L /etc/localtime ]; then "
        "  mount --bind " +
        kOtherZone +
        " /etc/localtime || exit 77; "
        "else "
        "  mkdir -p \"$1/upper\" \"$1/work\"; "
        "  mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/upper,workdir=$1/work\" /etc || exit 77; "
        "  ln -sfn " +
        kOtherZone +
        " /etc/localtime; "
        "fi; "
        "echo \"offset $(env -u TZ date -d @1730635200 +%z)\"; "
        "exec env -u TZ \"$2\"";
    const Outcome moved = run("unshare -m sh -c '" + script + "' sh " + scratch.path() + " " + kChecker + " 2>&1");
    if (moved.status == 77) GTEST_SKIP() << "cannot mount in the private namespace; not run: " << moved.output;
    ASSERT_EQ(moved.status, 0) << moved.output;
    auto lines = linesOf(moved.output);
    ASSERT_FALSE(lines.empty());
    // The namespace really runs on Chatham time (daylight saving time on that date: 13:45 ahead).
    EXPECT_EQ(lines.front(), "offset +1345");
    lines.erase(lines.begin());
    if (!lines.empty() && lines.front().starts_with("system ")) lines.erase(lines.begin());
    EXPECT_EQ(lines, verdictsOf(plain));
}

}  // namespace
}  // namespace vessik
