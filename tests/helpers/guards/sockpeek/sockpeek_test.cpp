#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "helpers/guards/sockpeek/Arguments.h"
#include "helpers/guards/sockpeek/ProcessNames.h"
#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A listener the test started, from `program` (the built one unless given).
class Listener {
public:
    explicit Listener(const std::string& address, std::optional<uid_t> runAs = std::nullopt,
                      const std::string& program = GUARD_TEST_LISTENER, int onPort = 0)
        : m_process(launchOf(address, runAs, program, onPort)) {
        const bool ready = m_process.runUntil([&] { return m_process.out().find('\n') != std::string::npos; }, 10s);
        if (!ready) throw std::runtime_error("listener did not start: " + m_process.err());
        port = std::stoi(m_process.out());
        identity = proc::ProcFs().identity(m_process.pid()).value();
    }

    pid_t pid() const { return m_process.pid(); }
    void closeSocket() {
        m_process.write("close\n");
        m_process.runUntil([&] { return m_process.out().find("closed") != std::string::npos; }, 10s);
    }
    test::SpawnedProcess& process() { return m_process; }

    int port = 0;
    proc::ProcessIdentity identity;

private:
    static test::ProcessLaunch launchOf(const std::string& address, std::optional<uid_t> runAs,
                                        const std::string& program, int onPort) {
        test::ProcessLaunch launch;
        launch.argv = {program, address, std::to_string(onPort)};
        launch.runAs = runAs;
        launch.killedWithTest = true;
        return launch;
    }
    test::SpawnedProcess m_process;
};

ChildResult run(const std::string& program, std::vector<std::string> arguments) {
    ChildRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.timeout = 20s;
    return runChild(request);
}

ChildResult sockpeek(std::vector<std::string> arguments) {
    return run(test::builtProgram("sockpeek"), std::move(arguments));
}

std::vector<std::string> withIdentity(const Listener& listener, const std::string& action, int64_t secShift = 0,
                                      std::optional<uid_t> uid = std::nullopt) {
    return {std::to_string(listener.pid()),
            std::to_string(listener.port),
            action,
            std::to_string(listener.identity.startSeconds + secShift),
            std::to_string(listener.identity.startMicroseconds),
            std::to_string(uid.value_or(listener.identity.uid))};
}

std::string present(const Listener& listener, uid_t uid, bool canSignal, bool signaled, bool listening,
                    const std::string& processName = "guard_test_listener", const std::string& application = "") {
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    return "{\"state\":\"present\",\"pid\":" + std::to_string(listener.pid()) +
           ",\"port\":" + std::to_string(listener.port) + ",\"uid\":" + std::to_string(uid) +
           ",\"startedSec\":" + std::to_string(listener.identity.startSeconds) +
           ",\"startedUsec\":" + std::to_string(listener.identity.startMicroseconds) +
           ",\"canSignal\":" + flag(canSignal) + ",\"signaled\":" + flag(signaled) +
           ",\"listening\":" + flag(listening) + ",\"processName\":\"" + processName + "\",\"applicationName\":\"" +
           application + "\"}\n";
}

const std::string kAbsent = "{\"state\":\"absent\"}\n";

TEST(SockpeekTest, FindsListenersOnEveryAddressAndFamily) {
    for (const std::string address : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        Listener listener(address);
        const auto result = sockpeek({std::to_string(listener.pid()), std::to_string(listener.port)});
        EXPECT_TRUE(result.exitedWith(0));
        EXPECT_EQ(result.output, present(listener, ::geteuid(), true, false, true));
        const auto status = sockpeek(withIdentity(listener, "--status"));
        EXPECT_TRUE(status.exitedWith(0));
        EXPECT_EQ(status.output, present(listener, ::geteuid(), true, false, true));
    }
}

TEST(SockpeekTest, AnotherPortOfTheProcessIsAbsent) {
    Listener listener("127.0.0.1");
    const int other = listener.port == 65535 ? 1 : listener.port + 1;
    const auto result = sockpeek({std::to_string(listener.pid()), std::to_string(other)});
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output, kAbsent);
}

TEST(SockpeekTest, WrongStartTimeIsAbsentForStatusAndRefusedForEveryAction) {
    Listener listener("127.0.0.1");
    const auto status = sockpeek(withIdentity(listener, "--status", 1));
    EXPECT_TRUE(status.exitedWith(0));
    EXPECT_EQ(status.output, kAbsent);
    for (const std::string action : {"--terminate", "--kill", "--finish-terminate", "--finish-kill"}) {
        SCOPED_TRACE(action);
        const auto result = sockpeek(withIdentity(listener, action, 1));
        EXPECT_TRUE(result.exitedWith(75));
        EXPECT_EQ(result.output, "");
        const auto wrongUid = sockpeek(withIdentity(listener, action, 0, kNobody));
        EXPECT_TRUE(wrongUid.exitedWith(75));
        EXPECT_EQ(wrongUid.output, "");
    }
    EXPECT_FALSE(listener.process().poll()) << "a refused action signalled the process";
}

TEST(SockpeekTest, TerminateAndKillSignalAListenerOfTheSameUser) {
    const std::vector<std::pair<std::string, int>> cases = {{"--terminate", SIGTERM}, {"--kill", SIGKILL}};
    for (const auto& [action, signal] : cases) {
        SCOPED_TRACE(action);
        Listener listener("0.0.0.0");
        const auto result = sockpeek(withIdentity(listener, action));
        EXPECT_TRUE(result.exitedWith(0));
        EXPECT_EQ(result.output, present(listener, ::geteuid(), true, true, true));
        EXPECT_EQ(listener.process().waitExit(10s), 128 + signal);
    }
}

TEST(SockpeekTest, ClosedSocketRefusesTerminateButFinishTerminateEndsIt) {
    Listener listener("127.0.0.1");
    listener.closeSocket();
    const auto plain = sockpeek({std::to_string(listener.pid()), std::to_string(listener.port)});
    EXPECT_EQ(plain.output, kAbsent);
    const auto status = sockpeek(withIdentity(listener, "--status"));
    EXPECT_EQ(status.output, present(listener, ::geteuid(), true, false, false));
    for (const std::string action : {"--terminate", "--kill"}) {
        const auto refused = sockpeek(withIdentity(listener, action));
        EXPECT_TRUE(refused.exitedWith(75)) << action;
        EXPECT_EQ(refused.output, "");
    }
    EXPECT_FALSE(listener.process().poll());
    const auto finished = sockpeek(withIdentity(listener, "--finish-terminate"));
    EXPECT_TRUE(finished.exitedWith(0));
    EXPECT_EQ(finished.output, present(listener, ::geteuid(), true, true, false));
    EXPECT_EQ(listener.process().waitExit(10s), 128 + SIGTERM);
}

TEST(SockpeekTest, ListenerOfAnotherUserIsReportedButNeverSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    Listener listener("127.0.0.1", kNobody);
    const auto result = sockpeek({std::to_string(listener.pid()), std::to_string(listener.port)});
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.output, present(listener, kNobody, false, false, true));
    for (const std::string action : {"--terminate", "--kill", "--finish-terminate", "--finish-kill"}) {
        const auto refused = sockpeek(withIdentity(listener, action, 0, kNobody));
        EXPECT_TRUE(refused.exitedWith(75)) << action;
        EXPECT_EQ(refused.output, "");
    }
    EXPECT_FALSE(listener.process().poll()) << "another user's listener was signalled";
}

TEST(SockpeekTest, UninspectableSocketsAreReportedAsSuch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
    Listener listener("127.0.0.1");
    auto run = [&](std::vector<std::string> arguments) {
        test::ProcessLaunch launch;
        launch.argv = {test::builtProgram("sockpeek")};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.runAs = kNobody;
        launch.input = test::Stream::null;
        test::SpawnedProcess probe(launch);
        EXPECT_TRUE(probe.finish());
        EXPECT_EQ(probe.exitStatus(), 0);
        return probe.out();
    };
    EXPECT_EQ(run({std::to_string(listener.pid()), std::to_string(listener.port)}),
              "{\"state\":\"unavailable\",\"reason\":\"SOCKET_INSPECTION_UNAVAILABLE\"}\n");
    const auto status = run(withIdentity(listener, "--status"));
    EXPECT_NE(status.find("\"canSignal\":false,\"signaled\":false,\"listening\":false"), std::string::npos) << status;
}

// sockpeek as the unprivileged user, in a mount namespace of its own whose /proc hides every
// process of other users (hidepid=invisible): a missing entry is no proof that a process is gone.
ChildResult sockpeekUnderHidepid(std::vector<std::string> arguments) {
    std::vector<std::string> words = {
        "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
        "mount -t proc -o hidepid=invisible proc /proc && "
        "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\"",
        test::builtProgram("sockpeek")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run("/usr/bin/unshare", words);
}

TEST(SockpeekTest, AProcessHiddenByHidepidIsDeniedNotAbsent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc in a namespace of its own";
    Listener listener("127.0.0.1");
    const std::string denied = "{\"state\":\"unavailable\",\"reason\":\"PROCESS_INSPECTION_DENIED\"}\n";
    const std::vector<std::vector<std::string>> forms = {
        {std::to_string(listener.pid()), std::to_string(listener.port)},
        withIdentity(listener, "--status"),
    };
    for (const auto& arguments : forms) {
        SCOPED_TRACE(arguments.size());
        const auto result = sockpeekUnderHidepid(arguments);
        EXPECT_TRUE(result.exitedWith(0)) << result.error;
        EXPECT_EQ(result.output, denied);
    }
    // What the kernel does not know stays absent behind the same /proc.
    const auto gone = sockpeekUnderHidepid({"2147483647", "80"});
    EXPECT_TRUE(gone.exitedWith(0)) << gone.error;
    EXPECT_EQ(gone.output, kAbsent);
    EXPECT_FALSE(listener.process().poll());
}

TEST(SockpeekTest, ZombieAndVanishedProcessesAreAbsent) {
    Listener listener("127.0.0.1");
    listener.process().closeInput();
    siginfo_t info{};
    // Waits for the end without reaping it: the pid stays a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(listener.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(sockpeek({std::to_string(listener.pid()), std::to_string(listener.port)}).output, kAbsent);
    EXPECT_EQ(sockpeek(withIdentity(listener, "--status")).output, kAbsent);
    const auto finish = sockpeek(withIdentity(listener, "--finish-kill"));
    EXPECT_TRUE(finish.exitedWith(0));
    EXPECT_EQ(finish.output, kAbsent);

    const auto gone = sockpeek({"2147483647", "80"});
    EXPECT_TRUE(gone.exitedWith(0));
    EXPECT_EQ(gone.output, kAbsent);
}

TEST(SockpeekTest, NamesTheInnerBundleAndEscapesNames) {
    test::TempDir folder;
    const std::string inner = folder.path() + "/Outer.app/Contents/Resources/Inner.app/Contents/MacOS";
    fs::create_directories(inner);
    const std::string oddName = std::string("odd\"na\\me\x01");
    for (const auto& [file, processName, application] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {inner + "/listener", "listener", "Inner"},
             {folder.path() + "/" + oddName, "odd\\\"na\\\\me\\u0001", ""}}) {
        fs::copy_file(GUARD_TEST_LISTENER, file);
        ::chmod(file.c_str(), 0755);
        Listener listener("127.0.0.1", std::nullopt, file);
        const auto result = sockpeek({std::to_string(listener.pid()), std::to_string(listener.port)});
        EXPECT_EQ(result.output, present(listener, ::geteuid(), true, false, true, processName, application));
    }
}

TEST(SockpeekTest, ArgumentRulesAndExitStatuses) {
    Listener listener("127.0.0.1");
    const std::string pid = std::to_string(listener.pid());
    const std::string port = std::to_string(listener.port);
    const std::string sec = std::to_string(listener.identity.startSeconds);
    const std::string usec = std::to_string(listener.identity.startMicroseconds);
    const std::string uid = std::to_string(listener.identity.uid);
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 64},
        {{pid}, 64},
        {{pid, port, "--status"}, 64},
        {{pid, port, "--status", sec, usec}, 64},
        {{pid, port, "--status", sec, usec, uid, "x"}, 64},
        {{"1", port}, 64},
        {{"0", port}, 64},
        {{"2147483648", port}, 64},
        {{pid, "0"}, 64},
        {{pid, "65536"}, 64},
        {{"", port}, 64},
        {{"-" + pid, port}, 64},
        {{pid + "x", port}, 64},
        {{pid, port + " "}, 64},
        {{pid, port, "--stop", sec, usec, uid}, 64},
        {{pid, port, "--status", sec, usec, "18446744073709551616"}, 64},
        {{pid, port, "--status", "-" + sec, usec, uid}, 64},
        {{"+" + pid, port}, 0},
        {{" " + pid, "\t" + port}, 0},
        {{pid, port, "--status", sec, "+" + usec, " " + uid}, 0},
    };
    for (const auto& [arguments, status] : cases) {
        std::string shown;
        for (const auto& word : arguments) shown += "[" + word + "]";
        const auto result = sockpeek(arguments);
        EXPECT_TRUE(result.exitedWith(status)) << shown << " exited " << result.exitStatus;
        const std::string expected = status == 0 ? present(listener, ::geteuid(), true, false, true) : "";
        EXPECT_EQ(result.output, expected) << shown;
    }
}

// The stand-in port-recovery script as the host application runs it, with the real sockpeek.
ChildResult portRecovery(const std::string& state, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {
        PORT_RECOVERY_SCRIPT,          "--port", std::to_string(port), "--state", state, "--probe",
        test::builtProgram("sockpeek")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run("/usr/bin/node", arguments);
}

std::string tokenOf(const std::string& finding) {
    const std::string key = "\"confirmationToken\":\"";
    const auto at = finding.find(key);
    if (at == std::string::npos) return {};
    return finding.substr(at + key.size(), finding.find('"', at + key.size()) - at - key.size());
}

TEST(SockpeekPortRecoveryTest, ForeignListenerIsNamedAndEndedOnlyAfterConfirmation) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
    test::TempDir state;
    Listener listener("0.0.0.0");
    const auto finding = portRecovery(state.path(), listener.port);
    ASSERT_TRUE(finding.exitedWith(0)) << finding.error;
    EXPECT_NE(finding.output.find("\"owners\":[{\"pid\":" + std::to_string(listener.pid()) +
                                  ",\"port\":" + std::to_string(listener.port) +
                                  ",\"canSignal\":true,\"processName\":\"guard_test_listener\""),
              std::string::npos)
        << finding.output;
    const std::string token = tokenOf(finding.output);
    ASSERT_FALSE(token.empty()) << finding.output;
    EXPECT_FALSE(listener.process().poll()) << "ended without confirmation";

    const auto wrong = portRecovery(state.path(), listener.port, {"--confirmed-token", token + "x"});
    EXPECT_NE(wrong.output.find("PORT_OCCUPIER_CHANGED_OR_UNVERIFIED"), std::string::npos) << wrong.output;
    EXPECT_FALSE(listener.process().poll());

    const auto again = portRecovery(state.path(), listener.port);
    const auto ended = portRecovery(state.path(), listener.port, {"--confirmed-token", tokenOf(again.output)});
    EXPECT_TRUE(ended.exitedWith(0));
    EXPECT_EQ(listener.process().waitExit(10s), 128 + SIGTERM);
    EXPECT_NE(ended.output.find("\"state\":\"clear\""), std::string::npos) << ended.output;
}

// The connection diagnostic (and a re-check) read the port while the user still decides: the
// finding on screen stays confirmable as long as the same process holds the port.
TEST(SockpeekPortRecoveryTest, AReadingWhileTheUserDecidesKeepsTheFindingConfirmable) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
    test::TempDir state;
    Listener listener("0.0.0.0");
    const auto finding = portRecovery(state.path(), listener.port);
    const std::string token = tokenOf(finding.output);
    ASSERT_FALSE(token.empty()) << finding.output;

    const auto reading = portRecovery(state.path(), listener.port);
    EXPECT_EQ(reading.output, finding.output) << "the same holder is the same finding";

    const auto ended = portRecovery(state.path(), listener.port, {"--confirmed-token", token, "--mode", "normal"});
    EXPECT_EQ(ended.output.find("PORT_OCCUPIER_CHANGED_OR_UNVERIFIED"), std::string::npos) << ended.output;
    EXPECT_EQ(listener.process().waitExit(10s), 128 + SIGTERM);
    EXPECT_NE(ended.output.find("\"state\":\"clear\""), std::string::npos) << ended.output;
}

// Whatever a reading in between finds of another process voids the confirmation given for the first.
TEST(SockpeekPortRecoveryTest, AnotherHolderSeenInBetweenVoidsTheConfirmation) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
    for (const bool sameProcessNumber : {false, true}) {
        SCOPED_TRACE(sameProcessNumber ? "the same pid, started at another time" : "the port taken by another process");
        test::TempDir state;
        auto first = std::make_unique<Listener>("0.0.0.0");
        const int port = first->port;
        const std::string token = tokenOf(portRecovery(state.path(), port).output);
        ASSERT_FALSE(token.empty());
        std::unique_ptr<Listener> second;
        if (sameProcessNumber) {
            // The finding was taken of an earlier process that had this pid: one second older.
            const std::string stored = "peer-direct-v1/port-recovery-v1.json";
            std::string text = test::readFile(state.file(stored));
            const std::string started = "\"startedSec\":" + std::to_string(first->identity.startSeconds);
            const auto at = text.find(started);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, started.size(), "\"startedSec\":" + std::to_string(first->identity.startSeconds - 1));
            state.write(stored, text);
        } else {
            first->process().kill(SIGKILL);
            first->process().waitExit(10s);
            second = std::make_unique<Listener>("0.0.0.0", std::nullopt, GUARD_TEST_LISTENER, port);
        }
        Listener& holder = second ? *second : *first;

        const auto reading = portRecovery(state.path(), port);
        EXPECT_NE(reading.output.find("\"pid\":" + std::to_string(holder.pid())), std::string::npos) << reading.output;
        EXPECT_FALSE(tokenOf(reading.output).empty()) << reading.output;
        EXPECT_NE(tokenOf(reading.output), token);

        const auto refused = portRecovery(state.path(), port, {"--confirmed-token", token, "--mode", "normal"});
        EXPECT_NE(refused.output.find("PORT_OCCUPIER_CHANGED_OR_UNVERIFIED"), std::string::npos) << refused.output;
        EXPECT_FALSE(holder.process().poll()) << "a process nobody confirmed was ended";
    }
}

TEST(SockpeekPortRecoveryTest, AnotherUsersListenerIsNeverOfferedForCleaning) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    test::TempDir state;
    Listener listener("127.0.0.1", kNobody);
    const auto finding = portRecovery(state.path(), listener.port);
    EXPECT_NE(finding.output.find("\"canSignal\":false"), std::string::npos) << finding.output;
    EXPECT_NE(finding.output.find("\"canClean\":false"), std::string::npos) << finding.output;
    EXPECT_EQ(finding.output.find("confirmationToken"), std::string::npos);
    EXPECT_FALSE(listener.process().poll());
}

TEST(SockpeekPartsTest, NumberAndNameRules) {
    using sockpeek::parseNumber;
    EXPECT_EQ(parseNumber("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseNumber("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parseNumber(" +7"), 7u);
    EXPECT_EQ(parseNumber("+"), std::nullopt);
    EXPECT_EQ(parseNumber(" -0"), std::nullopt);
    EXPECT_EQ(sockpeek::applicationName("/A.app/Contents/MacOS/B.app/Contents/MacOS/x"), "B");
    EXPECT_EQ(sockpeek::applicationName("/usr/bin/x"), "");
    EXPECT_EQ(sockpeek::applicationName(".app/Contents/x"), "");
    EXPECT_EQ(sockpeek::applicationName("/" + std::string(300, 'n') + ".app/Contents/x"), std::string(255, 'n'));
    EXPECT_EQ(sockpeek::processName(std::nullopt, "kworker"), "kworker");
}

}  // namespace
}  // namespace vessik
