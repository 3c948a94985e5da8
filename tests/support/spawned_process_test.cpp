#include "support/SpawnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

ProcessLaunch shell(const std::string& script) {
    ProcessLaunch launch;
    launch.argv = {"/bin/sh", "-c", script};
    return launch;
}

std::string finishedOutput(const ProcessLaunch& launch) {
    SpawnedProcess child(launch);
    child.closeInput();
    EXPECT_TRUE(child.finish());
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    return child.out();
}

std::set<int> numbersIn(const std::string& lines) {
    std::set<int> numbers;
    std::istringstream in(lines);
    for (int number = 0; in >> number;) numbers.insert(number);
    return numbers;
}

// A process that is gone, or a zombie no one has reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

TEST(SpawnedProcess, childGetsOnlyTheStreamsAndTheDescriptorsItIsGiven) {
    TempDir dir;
    UniqueFd inherited(::open(dir.write("open", "x").c_str(), O_RDONLY));  // no close-on-exec
    UniqueFd kept(::open(dir.file("open").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(inherited && kept);
    const std::string listFds = "ls /proc/$$/fd; :";  // the shell's own, listed by another process

    EXPECT_EQ(numbersIn(finishedOutput(shell(listFds))), (std::set<int>{0, 1, 2}));
    auto keeping = shell(listFds);
    keeping.keepOpen = {kept.get()};
    EXPECT_EQ(numbersIn(finishedOutput(keeping)), (std::set<int>{0, 1, 2, kept.get()}));
    auto acking = shell(listFds);
    acking.ackPipe = true;
    EXPECT_EQ(numbersIn(finishedOutput(acking)), (std::set<int>{0, 1, 2, 3}));
}

TEST(SpawnedProcess, childStartsWithNoSignalBlockedOrIgnoredUnlessAsked) {
    // The launcher itself ignores SIGPIPE in the test; block another signal here as well.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const std::string masks = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
    const std::string plain = finishedOutput(shell(masks));
    auto ignoring = shell(masks);
    ignoring.ignoreSigpipe = true;
    const std::string withSigpipe = finishedOutput(ignoring);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_EQ(plain, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(withSigpipe, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\n");
}

TEST(SpawnedProcess, environmentDirectoryAndOneOutputDescriptorAreTheLaunchs) {
    TempDir dir;
    UniqueFd log(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);
    auto launch = shell("pwd; echo \"$ONLY\"; echo \"${HOME-unset}\"; echo to-error >&2");
    launch.environment = {"ONLY=this"};
    launch.directory = dir.path();
    launch.input = Stream::null;
    launch.outputTo = log.get();
    SpawnedProcess child(launch);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(readFile(dir.file("log")), dir.path() + "\nthis\nunset\nto-error\n");
}

TEST(SpawnedProcess, largeInputAndOutputFlowThroughTheLoopWithoutStalling) {
    const std::string input(3 << 20, 'v');
    SpawnedProcess child({.argv = {"/bin/cat"}});
    child.send(input);
    child.closeInput();
    ASSERT_TRUE(child.finish(30s));
    EXPECT_EQ(child.exitStatus(), 0);
    EXPECT_EQ(child.out().size(), input.size());
    EXPECT_EQ(child.out(), input);
}

TEST(SpawnedProcess, programThatCannotStartThrowsWithTheReason) {
    try {
        SpawnedProcess child({.argv = {"/nonexistent/program"}});
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("exec"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
    }
    auto elsewhere = shell("true");
    elsewhere.directory = "/nonexistent";
    EXPECT_THROW(SpawnedProcess{elsewhere}, std::runtime_error);
}

TEST(SpawnedProcess, endingTheObjectKillsTheWholeGroupAndReapsTheChild) {
    pid_t leader = 0;
    pid_t grandchild = 0;
    {
        auto launch = shell("sleep 30 & echo $!; wait");
        launch.ownProcessGroup = true;
        SpawnedProcess child(launch);
        ASSERT_TRUE(child.runUntil([&] { return child.out().find('\n') != std::string::npos; }, 10s));
        leader = child.pid();
        grandchild = static_cast<pid_t>(std::stol(child.out()));
        EXPECT_EQ(::getpgid(grandchild), leader);
    }
    EXPECT_TRUE(ended(leader));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(grandchild));
}

TEST(SpawnedProcess, waitsReportTheEndAsAShellWould) {
    SpawnedProcess exiting(shell("exit 7"));
    EXPECT_EQ(exiting.waitExit(10s), 7);
    EXPECT_EQ(exiting.exitStatus(), 7);
    EXPECT_EQ(exiting.termSignal(), 0);

    SpawnedProcess sleeping({.argv = {"/bin/sleep", "30"}});
    EXPECT_EQ(sleeping.waitExit(50ms), std::nullopt);
    EXPECT_FALSE(sleeping.poll());
    sleeping.kill(SIGTERM);
    EXPECT_EQ(sleeping.wait(), 128 + SIGTERM);
    EXPECT_EQ(sleeping.exitStatus(), -1);
    EXPECT_EQ(sleeping.termSignal(), SIGTERM);
}

}  // namespace
}  // namespace vessik::test
