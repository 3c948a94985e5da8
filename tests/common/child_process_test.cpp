/*
 * Runs real programs through runChild and checks what comes back: how the child ended, what it
 * wrote and how long the call took. A test builds a request, usually a shell script, adjusts its
 * streams, caps, time limits or cancel descriptor, and runChild blocks until it has a result. In
 * the timing tests the lower bound shows that a waiting period was kept and the upper bound that
 * nothing waited for the script's long sleep. Grandchildren are not part of the result, so scripts
 * print their pids and the tests look them up in /proc.
 */
#include "common/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildRunGroup.h"
#include "common/UniqueFd.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program is given as a full path because runChild does no PATH search. Inside the script, $$
// is the pid of this shell, which the tests use to signal it or to inspect its descriptors.
ChildRequest shell(const std::string& script) {
    ChildRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    return request;
}

std::chrono::milliseconds since(Clock::time_point start) {
    // The cast drops fractions, so 199.9 ms counts as 199 and would miss a lower bound of 200 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// True once the process is gone or a zombie (an orphan's reaper may be slow or absent here).
bool processEnded(pid_t pid, std::chrono::milliseconds within) {
    // The loop looks once before it tests the deadline, so a limit of 0 ms means exactly one look.
    const auto deadline = Clock::now() + within;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // An entry in /proc that cannot be opened or read means that the process has been reaped.
        if (!stat || !std::getline(stat, line)) return true;
        // The line has the form "pid (name) state ...", and the name may itself contain brackets
        // or spaces. The last bracket is therefore the reliable mark: in "12 (a) b) Z 1" the state
        // is two characters after it.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
}

// The value of one "Name:\t..." line in a /proc status text.
std::string statusField(const std::string& status, const std::string& name) {
    // The match includes the colon and the tab, so a longer field name with the same beginning is
    // not taken. For "SigBlk" the value starts at index 8, the six letters plus two. An unknown
    // field gives an empty string.
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
    return {};
}

TEST(ChildProcessTest, reportsHowTheChildEnded) {
    // Exit status and signal exclude each other: a signalled child has status -1, and a child that
    // exited has signal 0. 255 is the largest status a process can report this way.
    const struct {
        std::string script;
        ChildResult::Ending ending;
        int exitStatus;
        int signal;
    } cases[] = {
        {"exit 0", ChildResult::Ending::exited, 0, 0},
        {"exit 3", ChildResult::Ending::exited, 3, 0},
        {"exit 255", ChildResult::Ending::exited, 255, 0},
        {"kill -TERM $$", ChildResult::Ending::signaled, -1, SIGTERM},
        {"kill -KILL $$", ChildResult::Ending::signaled, -1, SIGKILL},
    };
    for (const auto& c : cases) {
        const auto result = runChild(shell(c.script));
        EXPECT_EQ(result.ending, c.ending) << c.script;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.script;
        EXPECT_EQ(result.signal, c.signal) << c.script;
        EXPECT_GT(result.pid, 0);
        EXPECT_FALSE(result.timedOut);
    }
}

TEST(ChildProcessTest, capturesStandardOutput) {
    // The shell receives a backslash and an n, which printf turns into the newline. The text has
    // no newline at its end, so an added or trimmed one would show.
    const auto result = runChild(shell("printf 'line one\\nline two'"));
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output, "line one\nline two");
    EXPECT_FALSE(result.outputOverflowed);
}

TEST(ChildProcessTest, standardInputIsTheNullDeviceUnlessGiven) {
    // The link shows what descriptor 0 is, and cat proves that reading it ends at once. With an
    // inherited terminal, cat would wait for input.
    const auto nullInput = runChild(shell("readlink /proc/$$/fd/0; cat"));
    EXPECT_TRUE(nullInput.exitedWith(0));
    EXPECT_EQ(nullInput.output, "/dev/null\n");

    auto request = shell("cat");
    // cat ends at end of file, so this also requires the input pipe to be closed once the text has
    // been written.
    request.standardInput = "{\"request\":1}\n";
    const auto given = runChild(request);
    EXPECT_TRUE(given.exitedWith(0));
    EXPECT_EQ(given.output, "{\"request\":1}\n");
}

TEST(ChildProcessTest, largeInputAndOutputFlowAtTheSameTime) {
    // Far beyond a pipe's buffer both ways: writing all input before reading would deadlock.
    std::string input;
    // Makes 400,000 letters, doubled on the next line to 800,000 bytes. The repeating alphabet
    // lets the comparison notice lost or reordered pieces.
    for (int i = 0; i < 400000; ++i) input += static_cast<char>('A' + i % 26);
    input += input;
    auto request = shell("cat");
    request.standardInput = input;
    // The cap equals the size exactly, so the output must be kept whole without counting as
    // overflow.
    request.outputCap = input.size();
    const auto result = runChild(request);
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output.size(), input.size());
    // Compared as a boolean so that a failure does not print both long strings.
    EXPECT_TRUE(result.output == input);
    EXPECT_FALSE(result.outputOverflowed);
}

TEST(ChildProcessTest, childThatStopsReadingCannotKillUsWithSigpipe) {
    struct sigaction previous{};
    struct sigaction defaults{};
    // The default action of SIGPIPE ends the process. Were the signal already ignored by the
    // test's surroundings, the test would pass without showing anything.
    defaults.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaults, &previous), 0);

    auto request = shell("head -c 10 >/dev/null; exit 7");
    // The input is 4 MiB and the child reads little of it before closing its end, so the parent is
    // bound to write into a broken pipe.
    request.standardInput = std::string(4 << 20, 'x');
    const auto result = runChild(request);
    EXPECT_TRUE(result.exitedWith(7));

    // A SIGPIPE that was blocked during the write would stay pending and strike as soon as it was
    // unblocked, so its absence is checked as well.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE is left waiting";
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildProcessTest, standardErrorIsDiscardedCapturedOrInherited) {
    auto request = shell("echo out; echo err >&2; readlink /proc/$$/fd/2");

    const auto discarded = runChild(request);
    // The missing "err" and the link to the null device show that the text was thrown away and not
    // mixed into the output.
    EXPECT_EQ(discarded.output, "out\n/dev/null\n");
    EXPECT_EQ(discarded.error, "");

    request.errorOutput = ChildRequest::ErrorOutput::capture;
    const auto captured = runChild(request);
    // Only the beginning is compared, because the number of the pipe differs on each run.
    EXPECT_TRUE(captured.output.rfind("out\npipe:[", 0) == 0) << captured.output;
    EXPECT_EQ(captured.error, "err\n");
    EXPECT_FALSE(captured.errorOverflowed);

    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is kept out
    // of the call.
    char ours[64] = {};
    ASSERT_GT(::readlink("/proc/self/fd/2", ours, sizeof ours - 1), 0);
    auto inheritedRequest = shell("readlink /proc/$$/fd/2");
    inheritedRequest.errorOutput = ChildRequest::ErrorOutput::inherit;
    const auto inherited = runChild(inheritedRequest);
    EXPECT_EQ(inherited.output, std::string(ours) + "\n");
}

TEST(ChildProcessTest, outputBeyondTheCapIsDrainedAndDropped) {
    // One byte beyond the cap is kept as the sign of overflow, so kept is the smaller of bytes and
    // cap + 1. With a cap of 10, ten bytes give 10 and no overflow, while eleven give 11 and an
    // overflow.
    const struct {
        int bytes;
        std::size_t cap;
        std::size_t kept;
        bool overflowed;
    } cases[] = {
        {0, 0, 0, false}, {10, 10, 10, false},       {11, 10, 11, true},
        {1, 0, 1, true},  {4 << 20, 100, 101, true},  // a chatty child still runs to its end
    };
    for (const auto& c : cases) {
        // The same amount goes to both streams, so one row covers both caps. The final status 5
        // shows that the child got past its writing and was not ended by a closed pipe.
        auto request = shell("head -c " + std::to_string(c.bytes) + " /dev/zero; head -c " + std::to_string(c.bytes) +
                             " /dev/zero >&2; exit 5");
        request.outputCap = c.cap;
        request.errorOutput = ChildRequest::ErrorOutput::capture;
        request.errorCap = c.cap;
        const auto result = runChild(request);
        const std::string label = std::to_string(c.bytes) + " bytes, cap " + std::to_string(c.cap);
        EXPECT_TRUE(result.exitedWith(5)) << label;
        EXPECT_EQ(result.output.size(), c.kept) << label;
        EXPECT_EQ(result.outputOverflowed, c.overflowed) << label;
        EXPECT_EQ(result.error.size(), c.kept) << label;
        EXPECT_EQ(result.errorOverflowed, c.overflowed) << label;
        EXPECT_LE(result.output.size(), c.cap + 1) << label;
    }
}

TEST(ChildProcessTest, watchdogTerminatesTheGroup) {
    auto request = shell("echo started; sleep 30");
    // The long grace is there to be left unused: a result close to 5 seconds would mean that it
    // was waited out although SIGTERM had worked.
    request.timeout = 200ms;
    request.grace = 5000ms;
    const auto start = Clock::now();
    const auto result = runChild(request);
    const auto elapsed = since(start);

    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.ending, ChildResult::Ending::signaled);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 3000ms) << "SIGTERM sufficed; the grace period is not waited out";
}

TEST(ChildProcessTest, childIgnoringSigtermIsKilledAfterTheGrace) {
    // The ignored signal is inherited by each sleep too, so nothing in the group gives way to
    // SIGTERM.
    auto request = shell("trap '' TERM; while :; do sleep 1; done");
    request.timeout = 200ms;
    request.grace = 300ms;
    const auto start = Clock::now();
    const auto result = runChild(request);
    const auto elapsed = since(start);

    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.ending, ChildResult::Ending::signaled);
    EXPECT_EQ(result.signal, SIGKILL);
    // The 200 ms timeout and the 300 ms grace add up to the earliest moment at which SIGKILL may
    // come.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 3000ms);
}

TEST(ChildProcessTest, grandchildHoldingOutputCannotHangTheCaller) {
    // The shell exits at once, but the background sleep keeps the output pipe open, so waiting for
    // end of file would take 30 seconds. The drain limit is what ends the call.
    auto request = shell("sleep 30 & echo $!");
    request.drainAfterExit = 300ms;
    const auto start = Clock::now();
    const auto result = runChild(request);
    const auto elapsed = since(start);

    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_FALSE(result.timedOut);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2300ms);
    // stoi stops at the newline after the number, so the output needs no trimming.
    const pid_t grandchild = std::stoi(result.output);
    // Checked before the sleep is killed, or the check would say nothing about what runChild did.
    EXPECT_FALSE(processEnded(grandchild, 0ms)) << "without a watchdog the grandchild is left alone";
    ::kill(grandchild, SIGKILL);
}

TEST(ChildProcessTest, watchdogKillsGrandchildrenToo) {
    // The shell dies of SIGTERM; the grandchild ignores it and keeps the output open.
    auto request = shell("trap '' TERM; sleep 30 & echo $!; trap - TERM; wait");
    // Long enough for a loaded machine to start the shell and its grandchild first.
    request.timeout = 1500ms;
    request.grace = 400ms;
    request.drainAfterExit = 100ms;
    const auto start = Clock::now();
    const auto result = runChild(request);
    const auto elapsed = since(start);

    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.ending, ChildResult::Ending::signaled);
    EXPECT_EQ(result.signal, SIGTERM);
    // 1500 ms of timeout and 400 ms of grace make 1900 ms; the bound is 50 ms lower to leave some
    // tolerance. The shell dies at the SIGTERM, so a shorter time would mean that its grandchild
    // got no grace.
    EXPECT_GE(elapsed, 1850ms) << "the grace period belongs to the whole group";
    EXPECT_LT(elapsed, 6000ms);
    ASSERT_FALSE(result.output.empty());
    EXPECT_TRUE(processEnded(std::stoi(result.output), 2000ms)) << "the group's SIGKILL reached the grandchild";
}

// Quitting ends runs that have no watchdog of their own, grandchildren included, and waits for
// them; a run started after that ends at once.
TEST(ChildProcessTest, endingTheRunGroupEndsEveryRunWithItsGroup) {
    auto group = std::make_shared<ChildRunGroup>();
    // Sized before the threads start, because each thread holds a reference to its element and
    // growing the vector would invalidate it.
    std::vector<ChildResult> results(2);
    std::vector<std::thread> runs;
    for (auto& result : results) {
        runs.emplace_back([&result, group] {
            // The membership lives in the thread around the whole run, so the descriptor it lends
            // to the request stays valid until runChild has returned.
            ChildRunGroup::Member member(group);
            auto request = shell("trap '' TERM; sleep 300 & echo $!; trap - TERM; wait");
            request.grace = 300ms;
            request.cancelFd = member.cancelFd();
            result = runChild(request);
        });
    }
    // Gives both shells time to print their grandchild's pid; the check for non-empty output below
    // depends on it.
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    EXPECT_TRUE(group->endAll(5000ms));
    EXPECT_LT(since(start), 3000ms);
    // The results are written by the threads, so they may be read only after the joins.
    for (auto& run : runs) run.join();
    for (const auto& result : results) {
        // No timeout was set on these requests: a run ended through its cancel descriptor is
        // reported as timed out too.
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.ending, ChildResult::Ending::signaled);
        ASSERT_FALSE(result.output.empty());
        EXPECT_TRUE(processEnded(std::stoi(result.output), 2000ms)) << "the grandchild went with its group";
    }

    EXPECT_TRUE(group->ended());
    // Joins after the group has ended, so its descriptor must signal the cancellation from the
    // start, or the run would last 300 seconds.
    ChildRunGroup::Member late(group);
    auto request = shell("sleep 300");
    request.cancelFd = late.cancelFd();
    request.grace = 300ms;
    const auto lateStart = Clock::now();
    EXPECT_TRUE(runChild(request).timedOut);
    EXPECT_LT(since(lateStart), 2000ms);
}

TEST(ChildProcessTest, programThatCannotRunIsNotStarted) {
    test::TempDir dir;
    // Mode 0644 lacks the execute bit, so the file exists but cannot be started, which gives
    // EACCES instead of ENOENT.
    const auto notExecutable = dir.write("script.sh", "#!/bin/sh\nexit 0\n", 0644);
    const struct {
        std::string program;
        int error;
    } cases[] = {
        {"/nonexistent/program", ENOENT},
        {"sh", ENOENT},  // no PATH search
        {notExecutable, EACCES},
    };
    for (const auto& c : cases) {
        ChildRequest request;
        request.program = c.program;
        const auto result = runChild(request);
        EXPECT_EQ(result.ending, ChildResult::Ending::notStarted) << c.program;
        EXPECT_EQ(result.startErrno, c.error) << c.program;
        EXPECT_EQ(result.pid, -1) << c.program;
    }
    // Here the program is fine and the folder is missing. The run must not fall back to the
    // current folder.
    ChildRequest missingFolder = shell("exit 0");
    missingFolder.workingDirectory = dir.file("absent");
    EXPECT_EQ(runChild(missingFolder).ending, ChildResult::Ending::notStarted);
}

TEST(ChildProcessTest, environmentAndWorkingDirectoryAreTheRequests) {
    test::TempDir dir;
    // "${NAME-unset}" prints "unset" for a variable that is not defined, but an empty line for one
    // that is defined as empty.
    auto request = shell("pwd; echo \"${VESSIK_SAMPLE-unset}\"; echo \"${HOME-unset}\"");
    // The list replaces the environment instead of adding to it, which is why HOME is expected to
    // be unset.
    request.environment = std::vector<std::string>{"VESSIK_SAMPLE=given"};
    request.workingDirectory = dir.path();
    const auto result = runChild(request);
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output, dir.path() + "\ngiven\nunset\n");
}

TEST(ChildProcessTest, noDescriptorLeaksIntoTheChild) {
    // One descriptor without close-on-exec, as careless code elsewhere in the process might open.
    UniqueFd careless(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(careless);

    ChildRequest request;
    request.program = "/bin/ls";
    request.arguments = {"-l", "/proc/self/fd/"};
    // Giving input and capturing errors makes runChild open pipes for these streams as well, so
    // their parent ends would show up in the listing if they leaked.
    request.standardInput = "unused";
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    const auto result = runChild(request);
    ASSERT_TRUE(result.exitedWith(0)) << result.error;

    std::set<std::string> descriptors;
    std::istringstream lines(result.output);
    std::string line;
    // Takes the number and the target from the end of a line such as "... 0 -> pipe:[81]". Lines
    // without an arrow, like the total, are skipped.
    const std::regex entry(R"( (\d+) -> (.*)$)");
    const std::regex listingItself(R"(/proc/\d+/fd)");
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, match, entry)) continue;
        if (std::regex_match(match[2].str(), listingItself)) continue;  // ls reading the folder
        descriptors.insert(match[1].str());
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"})) << result.output;
}

TEST(ChildProcessTest, childStartsInItsOwnGroupWithCleanSignals) {
    // Dispositions and a mask that a caller might have set for itself.
    struct sigaction ignore{};
    // Ignored signals and the blocked mask both survive exec, so the child would inherit them
    // unless they are reset for it.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousTerm{}, previousHup{};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousTerm), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

    ChildRequest request;
    request.program = "/bin/cat";
    request.arguments = {"/proc/self/status"};
    const auto result = runChild(request);

    // Mask and dispositions are restored before the first assertion on the result, since a failed
    // ASSERT returns at once and would leave them changed for later tests.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGHUP, &previousHup, nullptr);

    ASSERT_TRUE(result.exitedWith(0));
    // The mask is printed as 16 hexadecimal digits, so the zeros mean that no signal is blocked.
    EXPECT_EQ(statusField(result.output, "SigBlk"), "0000000000000000");
    // Only the standard signals: glibc's posix_spawn leaves its own two internal signals (32, 33)
    // ignored in every child it starts.
    const auto ignored = std::stoull(statusField(result.output, "SigIgn"), nullptr, 16);
    // Signal n is bit n - 1, so this mask covers signals 1 to 31. SIGTERM, number 15, would appear
    // as 0x4000.
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << statusField(result.output, "SigIgn");

    // The group id is the child's own pid, not ours.
    ChildRequest group;
    group.program = "/bin/cat";
    group.arguments = {"/proc/self/stat"};
    const auto stat = runChild(group);
    ASSERT_TRUE(stat.exitedWith(0));
    // Skips the pid and the bracketed name, so the first fields read are the state, the parent and
    // the process group.
    std::istringstream fields(stat.output.substr(stat.output.rfind(')') + 2));
    std::string state, parent, processGroup;
    fields >> state >> parent >> processGroup;
    EXPECT_EQ(processGroup, std::to_string(stat.pid));
    EXPECT_NE(std::stoi(processGroup), ::getpgrp());
}

TEST(ChildProcessTest, runnersOnSeveralThreadsKeepTheirOwnChildren) {
    constexpr int kThreads = 4;
    constexpr int kRuns = 5;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the counts are read after the
    // joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int run = 0; run < kRuns; ++run) {
                const std::string word = std::to_string(t) + "-" + std::to_string(run);
                // Thread t sleeps 0.00 to 0.03 seconds and exits with 10 + t, so children end out
                // of step and a status or output handed to the wrong runner is noticed.
                auto request = shell("read line; sleep 0.0" + std::to_string(t) + "; echo \"$line\"; exit " +
                                     std::to_string(10 + t));
                request.standardInput = word + "\n";
                const auto result = runChild(request);
                if (!result.exitedWith(10 + t) || result.output != word + "\n") ++failures[t];
            }
        });
    }
    // Meanwhile a watchdog fires on this thread.
    auto slow = shell("sleep 30");
    slow.timeout = 300ms;
    // The timeout falls on this run alone: a SIGTERM or a reaped child that hit the wrong process
    // would be counted as a failure by one of the threads.
    const auto timed = runChild(slow);
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(timed.timedOut);
    EXPECT_EQ(timed.signal, SIGTERM);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vessik
