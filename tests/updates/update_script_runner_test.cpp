// The update script runner against the built solotoken and a fake node that runs the "script"
// as a shell script: every documented answer, the lock, the output cap, the watchdog and the
// folder checks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "support/TempDir.h"
#include "updates/UpdateScriptRunner.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFakeNode = "#!/bin/sh\nexec /bin/sh \"$@\"\n";

// A resource folder with the real solotoken, a fake node and the script under test; a state
// directory beside it.
class UpdateScriptRunner : public ::testing::Test {
protected:
    void SetUp() override {
        resources = dir.file("Resources");
        fs::create_directories(resources + "/runtime/connector/native");
        fs::create_directories(resources + "/AutoUpdate");
        fs::copy_file(test::builtProgram("solotoken"), resources + "/runtime/connector/native/solotoken");
        writeExecutable(resources + "/runtime/node", kFakeNode);
        state = dir.file("state");
        ::mkdir(state.c_str(), 0700);
    }

    static void writeExecutable(const std::string& path, const std::string& text) {
        std::error_code ignored;
        fs::remove(path, ignored);
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The script records its arguments, then runs `body`.
    void script(const std::string& body) {
        writeExecutable(resources + "/AutoUpdate/connector-update.mjs",
                        "printf '%s\\n' \"$@\" > \"$2/ran\"\n" + body + "\n");
    }

    bool scriptRan() const { return fs::exists(state + "/ran"); }

    ConnectorUpdateResult run(std::optional<int64_t> target = std::nullopt, UpdateScriptLimits limits = {}) {
        return runUpdateScript(UpdateStep{resources, state, 7, "check", target}, limits);
    }

    test::TempDir dir;
    std::string resources;
    std::string state;
};

const ConnectorUpdateResult kHelperUnavailable = ConnectorUpdateResult::failed("UPDATE_HELPER_UNAVAILABLE");

TEST_F(UpdateScriptRunner, judgesEveryDocumentedAnswer) {
    const ConnectorUpdateRelease release{120, "1.2.0", 4096, {{"zh", "修复"}, {"en", "Fixes"}}};
    const std::string releaseJson =
        R"("release":{"build":120,"version":"1.2.0","bytes":4096,"notes":{"zh":"修复","en":"Fixes"}})";
    struct Case {
        const char* name;
        std::string body;
        ConnectorUpdateResult expected;
    };
    const std::vector<Case> cases = {
        {"current", R"(printf '{"state":"current"}')", {"current", {}, {}, {}}},
        {"null optionals and unknown keys",
         R"(printf '{"state":"current","release":null,"reasonCode":null,"file":null,"extra":[1]}')",
         {"current", {}, {}, {}}},
        {"available", "printf '%s' '{\"state\":\"available\"," + releaseJson + "}'", {"available", release, {}, {}}},
        {"ready with file",
         "printf '%s' '{\"state\":\"ready\",\"file\":\"/s/update-120-ab.pkg\"," + releaseJson + "}'",
         {"ready", release, {}, "/s/update-120-ab.pkg"}},
        {"failed with exit 1", R"(printf '{"state":"failed","reasonCode":"UPDATE_INSUFFICIENT_SPACE"}'; exit 1)",
         ConnectorUpdateResult::failed("UPDATE_INSUFFICIENT_SPACE")},
        {"failed with exit 0", R"(printf '{"state":"failed","reasonCode":"UPDATE_X"}')",
         ConnectorUpdateResult::failed("UPDATE_X")},
        {"current with exit 1", R"(printf '{"state":"current"}'; exit 1)", kHelperUnavailable},
        {"waiting from the script", R"(printf '{"state":"waiting"}')", kHelperUnavailable},
        {"unknown state", R"(printf '{"state":"installed"}')", kHelperUnavailable},
        {"no output", "exit 0", kHelperUnavailable},
        {"bad JSON", R"(printf '{"state":')", kHelperUnavailable},
        {"two objects", R"(printf '{"state":"current"}{"state":"current"}')", kHelperUnavailable},
        {"release missing a field", R"(printf '{"state":"available","release":{"build":1,"version":"v","notes":{}}}')",
         kHelperUnavailable},
        {"build as a float",
         R"(printf '{"state":"available","release":{"build":1.0,"version":"v","bytes":1,"notes":{}}}')",
         kHelperUnavailable},
        {"note not a string",
         R"(printf '{"state":"available","release":{"build":1,"version":"v","bytes":1,"notes":{"en":1}}}')",
         kHelperUnavailable},
        {"killed by a signal", R"(printf '{"state":"failed","reasonCode":"UPDATE_X"}'; kill -9 $$)",
         ConnectorUpdateResult::failed("UPDATE_X")},
        // The script's own exit 73 is no busy lock: judged like any other non-zero status.
        {"script's own 73 without an answer", "exit 73", kHelperUnavailable},
        {"script's own 73 with other error output", "echo PEER_RUNTIME_ALREADY_RUNNING_NOT >&2; exit 73",
         kHelperUnavailable},
        {"script's own 73 with a failed answer", R"(printf '{"state":"failed","reasonCode":"UPDATE_Y"}'; exit 73)",
         ConnectorUpdateResult::failed("UPDATE_Y")},
    };
    for (const auto& c : cases) {
        script(c.body);
        EXPECT_EQ(run(), c.expected) << c.name;
        EXPECT_TRUE(scriptRan()) << c.name;
        fs::remove(state + "/ran");
    }
}

TEST_F(UpdateScriptRunner, passesTheDocumentedCommandLine) {
    script(R"(printf '{"state":"current"}')");
    ASSERT_EQ(run().state, "current");
    EXPECT_EQ(test::readFile(state + "/ran"), "--state\n" + state + "\n--current-build\n7\n--action\ncheck\n");
    EXPECT_EQ(updateScriptArguments(UpdateStep{resources, state, 7, "check", std::nullopt}).size(), 9u);

    ASSERT_EQ(run(42).state, "current");
    EXPECT_EQ(test::readFile(state + "/ran"),
              "--state\n" + state + "\n--current-build\n7\n--action\ncheck\n--target-build\n42\n");
    const auto arguments = updateScriptArguments(UpdateStep{resources, state, 7, "verify", 42});
    ASSERT_EQ(arguments.size(), 11u);
    EXPECT_EQ(arguments[0], state + "/operation.lock");
    EXPECT_EQ(arguments[1], resources + "/runtime/node");
    EXPECT_EQ(arguments[2], resources + "/AutoUpdate/connector-update.mjs");
    EXPECT_EQ(arguments[8], "verify");
    EXPECT_EQ(updateScriptLauncher(resources), resources + "/runtime/connector/native/solotoken");
}

TEST_F(UpdateScriptRunner, capsTheAnswerAtExactly32768Bytes) {
    // {"state":"current"} padded with spaces to the cap is still one object.
    const std::string answer = R"({"state":"current"})";
    const std::size_t padding = 32768 - answer.size();
    script("printf '%s' '" + answer + "'; head -c " + std::to_string(padding) + " /dev/zero | tr '\\0' ' '");
    EXPECT_EQ(run().state, "current");
    script("printf '%s' '" + answer + "'; head -c " + std::to_string(padding + 1) + " /dev/zero | tr '\\0' ' '");
    EXPECT_EQ(run(), kHelperUnavailable);
    // A flood far past the cap is drained to its end, never blocking the script.
    script("head -c 40000000 /dev/zero | tr '\\0' 'x'; printf '{\"state\":\"current\"}'");
    EXPECT_EQ(run(), kHelperUnavailable);
}

TEST_F(UpdateScriptRunner, anotherStepHoldingTheLockGivesWaitingWithoutRunningTheScript) {
    script(R"(printf '{"state":"current"}')");
    const UniqueFd lock(::open((state + "/operation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run(), ConnectorUpdateResult::waiting("UPDATE_CHECK_BUSY"));
    EXPECT_FALSE(scriptRan());
    ::flock(lock.get(), LOCK_UN);
    EXPECT_EQ(run().state, "current");
}

TEST_F(UpdateScriptRunner, watchdogEndsAHangingScript) {
    // Long enough for a loaded machine to start the script and let it print before the watchdog.
    const UpdateScriptLimits quick{.watchdog = 2s, .grace = 300ms};
    script("sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(std::nullopt, quick), kHelperUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A complete "failed" answer printed before the end survives, even from a script that
    // shrugs off SIGTERM and has to be killed.
    script(R"(trap '' TERM; printf '{"state":"failed","reasonCode":"UPDATE_DOWNLOAD_STALLED"}'; sleep 30 & wait)");
    EXPECT_EQ(run(std::nullopt, quick), ConnectorUpdateResult::failed("UPDATE_DOWNLOAD_STALLED"));
    script(R"(printf '{"state":"current"}'; sleep 30)");
    EXPECT_EQ(run(std::nullopt, quick), kHelperUnavailable);
}

TEST_F(UpdateScriptRunner, missingProgramsMakeTheHelperUnavailable) {
    script(R"(printf '{"state":"current"}')");
    fs::remove(resources + "/runtime/node");
    EXPECT_EQ(run(), kHelperUnavailable);
    fs::remove(resources + "/runtime/connector/native/solotoken");
    EXPECT_EQ(run(), kHelperUnavailable);
}

TEST_F(UpdateScriptRunner, checksTheFoldersBeforeAnythingRuns) {
    script(R"(printf '{"state":"current"}')");
    const std::string cache = state + "/connector-updates-v1";
    const auto unsafe = ConnectorUpdateResult::failed("UPDATE_CACHE_UNSAFE");

    // A missing cache folder is made private; a state directory with only read bits for others passes.
    ::chmod(state.c_str(), 0755);
    ASSERT_EQ(run().state, "current");
    struct stat made{};
    ASSERT_EQ(::lstat(cache.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);

    // A cache with any group or other bit is refused and left as it is.
    ::chmod(cache.c_str(), 0750);
    fs::remove(state + "/ran");
    EXPECT_EQ(run(), unsafe);
    EXPECT_FALSE(scriptRan());
    ASSERT_EQ(::lstat(cache.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0750u);

    // A link to a private folder is no folder.
    fs::remove(cache);
    const std::string elsewhere = dir.file("elsewhere");
    ::mkdir(elsewhere.c_str(), 0700);
    fs::create_directory_symlink(elsewhere, cache);
    EXPECT_EQ(run(), unsafe);
    fs::remove(cache);

    // A file in its place, a dangling link, a state directory writable by others.
    dir.write("state/connector-updates-v1", "x");
    EXPECT_EQ(run(), unsafe);
    fs::remove(cache);
    fs::create_symlink(dir.file("nowhere"), cache);
    EXPECT_EQ(run(), unsafe);
    fs::remove(cache);
    ::chmod(state.c_str(), 0775);
    EXPECT_EQ(run(), unsafe);
    ::chmod(state.c_str(), 0700);
    EXPECT_FALSE(scriptRan());

    // A missing state directory is made, but not the folders above it.
    state = dir.file("fresh");
    EXPECT_EQ(run().state, "current");
    state = dir.file("missing/below");
    EXPECT_EQ(run(), unsafe);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

}  // namespace
}  // namespace vessik
