#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

const std::string kFramed = "--vessik-framed-input-v1";

std::string bigEndian(uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return bytes;
}

std::string header(uint64_t sequence, uint32_t length) { return bigEndian(sequence, 8) + bigEndian(length, 4); }

std::string frame(uint64_t sequence, std::string_view payload) {
    return header(sequence, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

std::string ackRecord(uint64_t sequence, uint64_t length) { return bigEndian(sequence, 8) + bigEndian(length, 8); }

std::string hello(pid_t pid) { return "QIBACK01" + bigEndian(static_cast<uint64_t>(static_cast<int64_t>(pid)), 8); }

ProcessLaunch bridge(std::vector<std::string> words, bool framed = false) {
    ProcessLaunch launch;
    launch.argv.push_back(builtProgram("ttyshuttle"));
    if (framed) launch.argv.push_back(kFramed);
    for (auto& word : words) launch.argv.push_back(std::move(word));
    launch.ackPipe = framed;
    return launch;
}

ProcessLaunch shell(const std::string& script, bool framed = false) {
    return bridge({"/bin/sh", "-c", script}, framed);
}

// The pid from the "PID" status line, or -1 while it has not arrived.
pid_t reportedPid(const std::string& err) {
    std::smatch match;
    static const std::regex line("VESSIK_PTY_V1 PID ([0-9]+)\n");
    if (!std::regex_search(err, match, line)) return -1;
    return static_cast<pid_t>(std::stol(match[1]));
}

bool waitForPid(SpawnedProcess& helper) {
    return helper.runUntil([&] { return reportedPid(helper.err()) > 0; }, 5s);
}

std::string pidLine(pid_t pid) { return "VESSIK_PTY_V1 PID " + std::to_string(pid) + "\n"; }

// Input bytes the command has not read yet, asked on its own terminal; -1 when it cannot be asked.
int queuedInput(pid_t command) {
    UniqueFd slave(
        ::open(("/proc/" + std::to_string(command) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int queued = -1;
    if (!slave || ::ioctl(slave.get(), FIONREAD, &queued) != 0) return -1;
    return queued;
}

// Gone, or a zombie nobody has reaped yet.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") Z ") == 0;
}

// ---- command line ----

struct RefusedLine {
    const char* name;
    std::vector<std::string> words;
    bool withAckPipe;
    const char* error;
};

TEST(TtyshuttleCommandLine, refusesMissingWordsWithStatus2) {
    const RefusedLine cases[] = {
        {"no arguments", {}, false, "usage: ttyshuttle COMMAND [ARG ...]\n"},
        {"framed flag without command", {kFramed}, true, ""},
        {"framed without descriptor 3", {kFramed, "/bin/true"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLaunch launch;
        launch.argv.push_back(builtProgram("ttyshuttle"));
        launch.argv.insert(launch.argv.end(), c.words.begin(), c.words.end());
        launch.ackPipe = c.withAckPipe;
        SpawnedProcess helper(launch);
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), 2);
        EXPECT_EQ(helper.err(), c.error);
        EXPECT_EQ(helper.out(), "");
        EXPECT_EQ(helper.ack(), "");
    }
}

TEST(TtyshuttleCommandLine, failedExecReportsErrnoWordWithoutPidLine) {
    TempDir dir;
    const std::string notExecutable = dir.write("script", "#!/bin/sh\necho never\n", 0644);
    struct Case {
        std::string command;
        const char* line;
    } cases[] = {
        {dir.file("missing"), "VESSIK_PTY_V1 EXEC ENOENT\n"},
        {"no-such-command-on-path", "VESSIK_PTY_V1 EXEC ENOENT\n"},
        {notExecutable, "VESSIK_PTY_V1 EXEC EACCES\n"},
    };
    for (bool framed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + (framed ? " framed" : " plain"));
            SpawnedProcess helper(bridge({c.command}, framed));
            ASSERT_TRUE(helper.finish());
            EXPECT_EQ(helper.exitStatus(), 127);
            EXPECT_EQ(helper.err(), c.line);
            EXPECT_EQ(helper.out(), "");
            EXPECT_EQ(helper.ack(), "");
        }
    }
}

// ---- how the command ends ----

TEST(TtyshuttleEnding, exitStatusFollowsTheCommand) {
    struct Case {
        const char* script;
        int status;
        const char* lastLine;  // after the PID line
    } cases[] = {
        {"printf done; exit 3", 3, ""},
        {"exit 0", 0, ""},
        {"printf done; kill -KILL $$", 1, "VESSIK_PTY_V1 SIGNAL 9\n"},
        {"printf done; kill -TERM $$", 1, "VESSIK_PTY_V1 SIGNAL 15\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        SpawnedProcess helper(shell(c.script));
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), c.status);
        const pid_t pid = reportedPid(helper.err());
        ASSERT_GT(pid, 0);
        EXPECT_EQ(helper.err(), pidLine(pid) + c.lastLine);
    }
}

TEST(TtyshuttleEnding, outputWrittenJustBeforeExitIsDrained) {
    SpawnedProcess helper(shell("head -c 300000 /dev/zero | tr '\\000' x; exit 3"));
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 3);
    EXPECT_EQ(helper.out(), std::string(300000, 'x'));
}

TEST(TtyshuttleEnding, commandKilledFromOutsideGivesSignalLine) {
    SpawnedProcess helper(bridge({"sleep", "30"}));
    ASSERT_TRUE(waitForPid(helper));
    const pid_t pid = reportedPid(helper.err());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 1);
    EXPECT_EQ(helper.err(), pidLine(pid) + "VESSIK_PTY_V1 SIGNAL 9\n");
}

TEST(TtyshuttleEnding, sigtermToBridgeHangsUpTheCommand) {
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed" : "plain");
        SpawnedProcess helper(bridge({"sleep", "30"}, framed));
        ASSERT_TRUE(waitForPid(helper));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
        ASSERT_TRUE(helper.finish());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_NE(helper.err().find("VESSIK_PTY_V1 SIGNAL 1\n"), std::string::npos) << helper.err();
    }
}

// End of input hangs up the command; one that ignores the hang-up is killed after the grace time.
TEST(TtyshuttleEnding, endOfInputHangsUpThenKills) {
    struct Case {
        const char* name;
        const char* script;
        int signal;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    } cases[] = {
        {"obeys SIGHUP", "echo ready; exec sleep 30", SIGHUP, 0ms, 1500ms},
        {"ignores SIGHUP", "trap '' HUP; echo ready; exec sleep 30", SIGKILL, 1900ms, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnedProcess helper(shell(c.script, true));
        ASSERT_TRUE(helper.runUntil([&] { return helper.out().find("ready") != std::string::npos; }, 5s));
        // Half a frame, then the end: the partial payload must never reach the terminal.
        helper.send(header(1, 5) + "zq");
        helper.closeInput();
        const auto closed = std::chrono::steady_clock::now();
        ASSERT_TRUE(helper.finish());
        const auto took = std::chrono::steady_clock::now() - closed;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_NE(helper.err().find("VESSIK_PTY_V1 SIGNAL " + std::to_string(c.signal) + "\n"), std::string::npos)
            << helper.err();
        EXPECT_EQ(helper.ack(), hello(reportedPid(helper.err())));
        EXPECT_EQ(helper.out().find("zq"), std::string::npos);
    }
}

// The caller goes away while its input waits for the command (which is not reading, or whose
// output is stopped by XOFF): the bridge ends at once, as at end of input, and the waiting frame is
// neither delivered whole nor acknowledged.
TEST(TtyshuttleEnding, hangUpWhileInputWaitsEndsPromptly) {
    enum class End { close, shutdownWrite };
    struct Case {
        const char* name;
        const char* command;
        std::string stopFrame;     // sent first and acknowledged, or empty
        bool socket;
        End end;
    } cases[] = {
        {"command not reading, pipe closed", "exec sleep 20", "", false, End::close},
        {"command not reading, socket closed", "exec sleep 20", "", true, End::close},
        {"command not reading, socket shut down for writing", "exec sleep 20", "", true, End::shutdownWrite},
        {"output stopped by XOFF", "exec cat", "\x13", false, End::close},
        {"output stopped by XOFF, socket shut down for writing", "exec cat", "\x13", true, End::shutdownWrite},
    };
    // Far more than the queue takes: the bridge stops feeding at 512 queued bytes, but it counts
    // a piece the kernel has not yet handed to the terminal as taken after a few milliseconds,
    // so on a loaded machine the queue can run a few pieces past its limit (and cat still reads
    // one piece after XOFF).
    constexpr std::size_t kWaitingFrame = 16384;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLaunch launch = shell(c.command, true);
        if (c.socket) launch.input = test::Stream::socket;
        SpawnedProcess helper(launch);
        ASSERT_TRUE(waitForPid(helper));
        const pid_t command = reportedPid(helper.err());
        std::string acks = hello(command);
        uint64_t sequence = 1;
        if (!c.stopFrame.empty()) {
            helper.send(frame(sequence, c.stopFrame));
            acks += ackRecord(sequence, c.stopFrame.size());
            ++sequence;
            ASSERT_TRUE(helper.runUntil([&] { return helper.ack() == acks; }, 5s));
        }
        // Echo and the command's own copy stop at the terminal; the queue fills and input waits.
        helper.send(frame(sequence, std::string(kWaitingFrame, 'w')));
        ASSERT_TRUE(helper.runUntil([&] { return queuedInput(command) >= 512; }, 5s));
        ASSERT_FALSE(helper.runUntil([&] { return helper.exited(); }, 200ms));

        if (c.end == End::close) {
            helper.closeInput();
        } else {
            helper.shutdownInput();
        }
        const auto closed = std::chrono::steady_clock::now();
        ASSERT_TRUE(helper.finish());
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 1500ms);
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_EQ(helper.err(), pidLine(command) + "VESSIK_PTY_V1 SIGNAL 1\n");
        EXPECT_EQ(helper.ack(), acks);
        EXPECT_TRUE(processEnded(command));
    }
}

// Started as the runtime starts it (SIGPIPE at its default): a reader that goes away is a failed
// write, so the command is hung up and the bridge reports how it ended instead of dying of SIGPIPE.
TEST(TtyshuttleEnding, vanishedReaderStopsTheCommand) {
    struct Case {
        const char* name;
        bool framed;
        void (*vanish)(SpawnedProcess&);
    } cases[] = {
        {"standard output, plain", false, [](SpawnedProcess& h) { h.closeOutputReader(); }},
        {"standard output, framed", true, [](SpawnedProcess& h) { h.closeOutputReader(); }},
        {"descriptor 3", true, [](SpawnedProcess& h) { h.closeAckReader(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnedProcess helper(shell("echo ready; exec cat", c.framed));
        ASSERT_TRUE(helper.runUntil([&] { return helper.out().find("ready") != std::string::npos; }, 5s));
        const pid_t command = reportedPid(helper.err());
        c.vanish(helper);
        // Something to write on both channels: echo and the command's copy, and an acknowledgement.
        helper.send(c.framed ? frame(1, "again\n") : std::string("again\n"));
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.termSignal(), 0);
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_EQ(helper.err(), pidLine(command) + "VESSIK_PTY_V1 SIGNAL 1\n");
        EXPECT_TRUE(processEnded(command));
    }
}

// SIGKILL leaves no stop sequence; closing the terminal with the bridge still hangs up the command.
TEST(TtyshuttleEnding, killedBridgeLeavesNoCommandBehind) {
    SpawnedProcess helper(bridge({"sleep", "30"}, true));
    ASSERT_TRUE(waitForPid(helper));
    const pid_t command = reportedPid(helper.err());
    ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.termSignal(), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!processEnded(command) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processEnded(command));
}

// ---- the terminal ----

TEST(TtyshuttleTerminal, sizeAndInputModesPerMode) {
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed" : "plain");
        SpawnedProcess helper(shell("stty size; stty -a", framed));
        ASSERT_TRUE(helper.finish());
        ASSERT_EQ(helper.exitStatus(), 0);
        const std::string& out = helper.out();
        EXPECT_EQ(out.rfind("40 160\r\n", 0), 0u) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\s)echo(\\s|$)"))) << out;
        if (framed) {
            EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\s)-icanon(\\s|$)"))) << out;
            EXPECT_NE(out.find("min = 1;"), std::string::npos);
            EXPECT_NE(out.find("time = 0;"), std::string::npos);
        } else {
            EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\s)icanon(\\s|$)"))) << out;
        }
    }
}

TEST(TtyshuttleTerminal, commandInheritsOnlyTheTerminal) {
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed" : "plain");
        SpawnedProcess helper(shell("ls /proc/$$/fd", framed));
        ASSERT_TRUE(helper.finish());
        ASSERT_EQ(helper.exitStatus(), 0);
        std::istringstream words(helper.out());
        std::set<std::string> descriptors;
        for (std::string word; words >> word;) descriptors.insert(word);
        EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"})) << helper.out();
    }
}

TEST(TtyshuttlePlain, copiesInputIntoTheTerminal) {
    SpawnedProcess helper(shell("read line; printf '<%s>' \"$line\""));
    helper.send("hello there\n");
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_NE(helper.out().find("<hello there>"), std::string::npos) << helper.out();
    EXPECT_EQ(helper.ack(), "");
}

// ---- framed input ----

TEST(TtyshuttleFramed, helloCarriesPidBeforeAnyInput) {
    SpawnedProcess helper(bridge({"cat"}, true));
    ASSERT_TRUE(helper.runUntil([&] { return helper.ack().size() >= 16 && reportedPid(helper.err()) > 0; }, 5s));
    EXPECT_EQ(helper.ack(), hello(reportedPid(helper.err())));

    helper.send(frame(1, "abcd\n"));
    ASSERT_TRUE(helper.runUntil([&] { return helper.ack().size() >= 32; }, 5s));
    EXPECT_EQ(helper.ack().substr(16), ackRecord(1, 5));
    ASSERT_TRUE(helper.runUntil([&] { return helper.out().find("abcd") != std::string::npos; }, 5s));
    helper.closeInput();
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.ack().size(), 32u);
}

TEST(TtyshuttleFramed, framesSplitOrBatchedAreAcknowledgedOnceEachInOrder) {
    SpawnedProcess helper(shell("for i in 1 2 3; do read line; printf '<%s>' \"$line\"; done", true));
    ASSERT_TRUE(helper.runUntil([&] { return helper.ack().size() >= 16; }, 5s));
    const std::string first = frame(1, "one\n");
    for (char byte : first) {  // one byte per write
        helper.send(std::string(1, byte));
        helper.runUntil([] { return false; }, 3ms);
    }
    helper.send(frame(2, "two\n") + frame(3, "three\n"));  // two frames in one write
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.ack().substr(16), ackRecord(1, 4) + ackRecord(2, 4) + ackRecord(3, 6));
    // Echoed input interleaves with the command's own output.
    const auto one = helper.out().find("<one>");
    const auto two = helper.out().find("<two>");
    const auto three = helper.out().find("<three>");
    ASSERT_NE(three, std::string::npos) << helper.out();
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

TEST(TtyshuttleFramed, largestFrameIsAccepted) {
    SpawnedProcess helper(shell("head -c 65552 | wc -c", true));
    helper.send(frame(1, std::string(65552, 'a')));
    ASSERT_TRUE(helper.finish(20s));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.ack().substr(16), ackRecord(1, 65552));
    EXPECT_NE(helper.out().find("65552"), std::string::npos);
}

TEST(TtyshuttleFramed, badHeaderStopsTheCommand) {
    struct Case {
        const char* name;
        std::string input;
        std::string acksAfterHello;
    } cases[] = {
        {"first frame numbered 2", frame(2, "abcd\n"), ""},
        {"repeated sequence", frame(1, "abcd\n") + frame(1, "x"), ackRecord(1, 5)},
        {"skipped sequence", frame(1, "abcd\n") + frame(3, "x"), ackRecord(1, 5)},
        {"length 0", header(1, 0), ""},
        {"length 65553", header(1, 65553), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnedProcess helper(bridge({"cat"}, true));
        helper.send(c.input);
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), 1);
        const pid_t pid = reportedPid(helper.err());
        EXPECT_EQ(helper.err(), pidLine(pid) + "VESSIK_PTY_V1 FRAME OTHER\nVESSIK_PTY_V1 SIGNAL 1\n");
        EXPECT_EQ(helper.ack(), hello(pid) + c.acksAfterHello);
    }
}

// The acknowledgement waits until the command has taken the input: with nobody reading, at most a
// few hundred bytes may sit in the terminal, so a 4,000-byte frame cannot be acknowledged.
TEST(TtyshuttleFramed, acknowledgementWaitsForASlowReader) {
    SpawnedProcess helper(shell("sleep 3; head -c 4000 | wc -c", true));
    ASSERT_TRUE(helper.runUntil([&] { return helper.ack().size() >= 16; }, 5s));
    helper.send(frame(1, std::string(4000, 'q')));
    EXPECT_FALSE(helper.runUntil([&] { return helper.ack().size() > 16; }, 900ms));
    // What sits unread in the command's terminal: the limit plus at most one piece.
    const int queued = queuedInput(reportedPid(helper.err()));
    EXPECT_GE(queued, 512);
    EXPECT_LT(queued, 512 + 128);
    ASSERT_TRUE(helper.runUntil([&] { return helper.ack().size() >= 32; }, 10s));
    EXPECT_EQ(helper.ack().substr(16), ackRecord(1, 4000));
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_NE(helper.out().find("4000"), std::string::npos);
}

}  // namespace
}  // namespace vessik::test
