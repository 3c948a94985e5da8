#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "helpers/guards/agentpeek/StartedText.h"
#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAgentIdentifier = "com.deepseek.dsh";
const std::string kCa = VESSIK_TEST_CA_DIR;

// A listener the test started from `program`.
class Listener {
public:
    Listener(const std::string& program, const std::string& address, std::optional<uid_t> runAs = std::nullopt)
        : m_process(launchOf(program, address, runAs)) {
        const bool ready = m_process.runUntil([&] { return m_process.out().find('\n') != std::string::npos; }, 10s);
        if (!ready) throw std::runtime_error("listener did not start: " + m_process.err());
        port = std::stoi(m_process.out());
        identity = proc::ProcFs().identity(m_process.pid()).value();
    }
    pid_t pid() const { return m_process.pid(); }
    test::SpawnedProcess& process() { return m_process; }

    int port = 0;
    proc::ProcessIdentity identity;

private:
    static test::ProcessLaunch launchOf(const std::string& program, const std::string& address,
                                        std::optional<uid_t> runAs) {
        test::ProcessLaunch launch;
        launch.argv = {program, address, "0"};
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

ChildResult agentpeek(std::vector<std::string> arguments) {
    return run(test::builtProgram("agentpeek"), std::move(arguments));
}

// Copies of the listener signed in the ways the probe must tell apart, in a folder that other
// users may enter.
class AgentCopies {
public:
    AgentCopies() {
        ::chmod(m_folder.path().c_str(), 0755);
        make("agent", {"--identifier", kAgentIdentifier, "--key", kCa + "/second-team.key", "--chain",
                       kCa + "/second-team.pem"});
        make("agent-copy", {"--identifier", kAgentIdentifier, "--key", kCa + "/second-team.key", "--chain",
                            kCa + "/second-team.pem"});
        make("product-team",
             {"--identifier", kAgentIdentifier, "--key", kCa + "/team.key", "--chain", kCa + "/team.pem"});
        make("other-identifier", {"--identifier", kAgentIdentifier + ".helper", "--key", kCa + "/second-team.key",
                                  "--chain", kCa + "/second-team.pem"});
        make("adhoc", {"--identifier", kAgentIdentifier, "--adhoc"});
        make("unsigned", {});
        fs::create_symlink(path("agent"), path("agent-link"));
    }
    std::string path(const std::string& name) const { return m_folder.file(name); }

private:
    void make(const std::string& name, std::vector<std::string> signing) {
        const std::string file = path(name);
        fs::copy_file(GUARD_TEST_LISTENER, file);
        ::chmod(file.c_str(), 0755);
        if (signing.empty()) return;
        signing.insert(signing.begin(), "sign");
        signing.push_back(file);
        const auto result = run(test::builtProgram("vessik-codesign"), signing);
        if (!result.exitedWith(0)) throw std::runtime_error("signing failed: " + result.error);
    }
    test::TempDir m_folder;
};

std::vector<std::string> words(const Listener& listener, const std::string& path) {
    return {std::to_string(listener.pid()), std::to_string(listener.port), path};
}

std::string confirmed(const Listener& listener, uid_t uid) {
    return "{\"pid\":" + std::to_string(listener.pid()) + ",\"uid\":" + std::to_string(uid) +
           ",\"port\":" + std::to_string(listener.port) + ",\"started\":\"" +
           agentpeek::startedText(listener.identity.startSeconds, listener.identity.startMicroseconds) + "\"}\n";
}

class AgentpeekTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_copies = new AgentCopies(); }
    static void TearDownTestSuite() { delete s_copies; }
    static AgentCopies* s_copies;
};
AgentCopies* AgentpeekTest::s_copies = nullptr;

TEST_F(AgentpeekTest, ConfirmsTheVendorSignedAgentOnLoopbackByRealPath) {
    Listener agent(s_copies->path("agent"), "127.0.0.1");
    for (const std::string& given :
         {s_copies->path("agent"), s_copies->path("agent-link"), s_copies->path(".") + "/agent"}) {
        const auto result = agentpeek(words(agent, given));
        EXPECT_TRUE(result.exitedWith(0)) << given << " exited " << result.exitStatus;
        EXPECT_EQ(result.output, confirmed(agent, ::geteuid())) << given;
    }
    // Another copy at another path, however genuine, is not the executable named.
    const auto other = agentpeek(words(agent, s_copies->path("agent-copy")));
    EXPECT_TRUE(other.exitedWith(1));
    EXPECT_EQ(other.output, "");
}

TEST_F(AgentpeekTest, RefusesProductTeamAdhocUnsignedAndOtherIdentifierCopies) {
    for (const std::string name : {"product-team", "other-identifier", "adhoc", "unsigned"}) {
        SCOPED_TRACE(name);
        Listener listener(s_copies->path(name), "127.0.0.1");
        const auto result = agentpeek(words(listener, s_copies->path(name)));
        EXPECT_TRUE(result.exitedWith(1));
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(AgentpeekTest, RefusesListenersOnOtherAddressesAndOtherPorts) {
    for (const std::string address : {"0.0.0.0", "::1", "::"}) {
        SCOPED_TRACE(address);
        Listener listener(s_copies->path("agent"), address);
        const auto result = agentpeek(words(listener, s_copies->path("agent")));
        EXPECT_TRUE(result.exitedWith(1));
        EXPECT_EQ(result.output, "");
    }
    Listener agent(s_copies->path("agent"), "127.0.0.1");
    const int other = agent.port == 65535 ? 1 : agent.port + 1;
    EXPECT_TRUE(agentpeek({std::to_string(agent.pid()), std::to_string(other), s_copies->path("agent")}).exitedWith(1));
}

TEST_F(AgentpeekTest, RefusesAnotherUsersAgent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    Listener agent(s_copies->path("agent"), "127.0.0.1", 65534);
    EXPECT_TRUE(agentpeek(words(agent, s_copies->path("agent"))).exitedWith(1));
}

TEST_F(AgentpeekTest, RefusesAZombieAndAVanishedProcess) {
    Listener agent(s_copies->path("agent"), "127.0.0.1");
    agent.process().closeInput();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(agent.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(agentpeek(words(agent, s_copies->path("agent"))).exitedWith(1));
    EXPECT_TRUE(agentpeek({"2147483647", "80", s_copies->path("agent")}).exitedWith(1));
}

TEST_F(AgentpeekTest, ArgumentRulesAndExitStatuses) {
    Listener agent(s_copies->path("agent"), "127.0.0.1");
    const std::string pid = std::to_string(agent.pid());
    const std::string port = std::to_string(agent.port);
    const std::string path = s_copies->path("agent");
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{pid, port}, 2},
        {{pid, port, path, "x"}, 2},
        {{pid, port, "agent"}, 2},
        {{"x", port, "agent"}, 2},
        {{pid, port, ""}, 2},
        {{"1", port, path}, 1},
        {{"0", port, path}, 1},
        {{"-" + pid, port, path}, 1},
        {{"2147483648", port, path}, 1},
        {{pid + "x", port, path}, 1},
        {{"", port, path}, 1},
        {{pid, "0", path}, 1},
        {{pid, "65536", path}, 1},
        {{pid, port + " ", path}, 1},
        {{"+" + pid, " " + port, path}, 0},
    };
    for (const auto& [arguments, status] : cases) {
        std::string shown;
        for (const auto& word : arguments) shown += "[" + word + "]";
        const auto result = agentpeek(arguments);
        EXPECT_TRUE(result.exitedWith(status)) << shown << " exited " << result.exitStatus;
        EXPECT_EQ(result.output, status == 0 ? confirmed(agent, ::geteuid()) : "") << shown;
    }
}

TEST(AgentpeekStartedTextTest, MicrosecondsAlwaysTakeSixDigits) {
    EXPECT_EQ(agentpeek::startedText(17, 42), "17.000042");
    EXPECT_EQ(agentpeek::startedText(1700000000, 0), "1700000000.000000");
    EXPECT_EQ(agentpeek::startedText(5, 999999), "5.999999");
}

}  // namespace
}  // namespace vessik
