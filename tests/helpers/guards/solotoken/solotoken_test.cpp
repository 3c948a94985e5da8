#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "common/UniqueFd.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

const std::string kAlreadyRunning = "PEER_RUNTIME_ALREADY_RUNNING\n";

ChildResult runSolotoken(std::vector<std::string> arguments,
                         std::optional<std::vector<std::string>> environment = std::nullopt) {
    ChildRequest request;
    request.program = test::builtProgram("solotoken");
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.timeout = 20s;
    return runChild(request);
}

// solotoken started in the background, with its stdout and stderr on pipes.
class Background {
public:
    explicit Background(const std::vector<std::string>& arguments) : m_process(launchOf(arguments)) {}

    pid_t pid() const { return m_process.pid(); }

    // Reads stdout until `text` has arrived; false after the time limit.
    bool awaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return m_process.runUntil([&] { return m_process.out().find(text) != std::string::npos; }, limit);
    }

    // solotoken's exit status (as a shell would report it).
    int wait() { return m_process.wait(); }

private:
    static test::ProcessLaunch launchOf(const std::vector<std::string>& arguments) {
        test::ProcessLaunch launch;
        launch.argv = {test::builtProgram("solotoken")};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.input = test::Stream::null;
        return launch;
    }

    test::SpawnedProcess m_process;
};

bool lockIsFree(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(SolotokenArguments, RefusesWrongWordsWith64) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/tmp/x.lock"},
        {"/tmp/x.lock", "/bin/true"},      // the program needs at least one argument
        {"x.lock", "/bin/true", "a"},      // relative lock file
        {"/tmp/x.lock", "bin/true", "a"},  // relative program
        {"", "/bin/true", "a"},
    };
    for (const auto& arguments : cases) {
        const auto result = runSolotoken(arguments);
        EXPECT_TRUE(result.exitedWith(64)) << "arguments: " << arguments.size();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, "");
    }
}

TEST(SolotokenLockFile, RefusesUntrustedFilesAndLeavesThemAlone) {
    TempDir dir;
    const std::string loose = dir.write("loose.lock", "", 0644);
    const std::string groupReadable = dir.write("group.lock", "", 0640);
    const std::string target = dir.write("target.lock", "", 0600);
    const std::string link = dir.file("link.lock");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = dir.file("folder.lock");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string marker = dir.file("ran");

    for (const auto& path : {loose, groupReadable, link, folder}) {
        const auto result = runSolotoken({path, "/bin/sh", "-c", "touch " + marker});
        EXPECT_TRUE(result.exitedWith(65)) << path;
        EXPECT_EQ(result.error, "") << path;
    }
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the program must not run under an untrusted lock";
    struct stat st{};
    ASSERT_EQ(::stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(lockIsFree(target));
}

TEST(SolotokenLockFile, RefusesAnotherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    TempDir dir;
    const std::string foreign = dir.write("foreign.lock", "", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(runSolotoken({foreign, "/bin/true", "x"}).exitedWith(65));
}

TEST(SolotokenLockFile, CreatesAMissingLockFilePrivately) {
    TempDir dir;
    const std::string lock = dir.file("runtime.lock");
    const auto result = runSolotoken({lock, "/bin/true", "x"});
    EXPECT_TRUE(result.exitedWith(0));
    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(SolotokenExit, PassesTheProgramsEndingThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> program;
        int expected;
    };
    const std::vector<Case> cases = {
        {"own status 0", {"/bin/true", "x"}, 0},
        {"own status 3", {"/bin/sh", "-c", "exit 3"}, 3},
        {"own status 71 looks like a launch failure", {"/bin/sh", "-c", "exit 71"}, 71},
        {"own status 255", {"/bin/sh", "-c", "exit 255"}, 255},
        {"killed by SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}, 137},
        {"killed by SIGSEGV", {"/bin/sh", "-c", "kill -SEGV $$"}, 139},
        {"missing program", {"/nonexistent/program", "x"}, 71},
        {"program is a folder", {"/tmp", "x"}, 71},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> arguments{dir.file("op.lock")};
        arguments.insert(arguments.end(), c.program.begin(), c.program.end());
        const auto result = runSolotoken(arguments);
        EXPECT_TRUE(result.exitedWith(c.expected)) << c.name << ": got " << result.exitStatus;
        EXPECT_EQ(result.error, "") << c.name;
    }
}

TEST(SolotokenChild, GetsArgumentsEnvironmentAndStdoutUnchanged) {
    TempDir dir;
    const auto result =
        runSolotoken({dir.file("a.lock"), "/bin/sh", "-c",
                      R"(printf '%s|%s|%s|%s' "$0" "$1" "$VESSIK_PEER_INSTANCE_LOCK" "$KEEP")", "zero", "one two"},
                     std::vector<std::string>{"VESSIK_PEER_INSTANCE_LOCK=7", "KEEP=kept", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output, "zero|one two|1|kept");
}

TEST(SolotokenChild, DoesNotInheritTheLockDescriptor) {
    TempDir dir;
    const std::string lock = dir.file("a.lock");
    const auto result =
        runSolotoken({lock, "/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || true; done"});
    ASSERT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output.find(lock), std::string::npos) << result.output;
}

TEST(SolotokenLock, SecondLauncherFailsWith73UntilTheFirstEnds) {
    TempDir dir;
    const std::string lock = dir.file("runtime.lock");
    const std::string marker = dir.file("second-ran");
    Background first({lock, "/bin/sh", "-c", "echo ready; exec sleep 30"});
    ASSERT_TRUE(first.awaitOutput("ready"));
    EXPECT_FALSE(lockIsFree(lock));

    const auto second = runSolotoken({lock, "/bin/sh", "-c", "touch " + marker});
    EXPECT_TRUE(second.exitedWith(73));
    EXPECT_EQ(second.error, kAlreadyRunning);
    EXPECT_EQ(second.output, "");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(), 143);
    EXPECT_TRUE(lockIsFree(lock));

    const auto third = runSolotoken({lock, "/bin/sh", "-c", "touch " + marker});
    EXPECT_TRUE(third.exitedWith(0));
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST(SolotokenSignals, ForwardsSigtermAndSigintAndWaitsForTheProgram) {
    struct Case {
        const char* name;
        int signal;
        std::string script;
        int expected;
    };
    const std::vector<Case> cases = {
        {"program handles SIGTERM and exits 0", SIGTERM, "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done",
         0},
        {"program handles SIGINT and exits 5", SIGINT, "trap 'exit 5' INT; echo ready; while :; do sleep 0.05; done",
         5},
        {"program dies of SIGTERM", SIGTERM, "echo ready; exec sleep 30", 143},
        {"program dies of SIGINT", SIGINT, "echo ready; exec sleep 30", 130},
    };
    TempDir dir;
    for (const auto& c : cases) {
        Background solotoken({dir.file("s.lock"), "/bin/sh", "-c", c.script});
        ASSERT_TRUE(solotoken.awaitOutput("ready")) << c.name;
        ASSERT_EQ(::kill(solotoken.pid(), c.signal), 0);
        EXPECT_EQ(solotoken.wait(), c.expected) << c.name;
    }
}

TEST(SolotokenSignals, OutlivesASignalUntilTheProgramEnds) {
    TempDir dir;
    // The program ignores the first SIGTERM and ends on its own a moment later.
    Background solotoken(
        {dir.file("s.lock"), "/bin/sh", "-c", "trap 'echo got' TERM; echo ready; sleep 0.3; sleep 0.3; exit 9"});
    ASSERT_TRUE(solotoken.awaitOutput("ready"));
    ASSERT_EQ(::kill(solotoken.pid(), SIGTERM), 0);
    ASSERT_TRUE(solotoken.awaitOutput("got"));
    EXPECT_EQ(solotoken.wait(), 9);
}

}  // namespace
}  // namespace vessik
