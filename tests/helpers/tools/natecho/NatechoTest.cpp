#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/SpawnedProcess.h"
#include "helpers/tools/natecho/StunResponder.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kReady(2, '\0');
const std::string kTransaction = "0123456789ab";

struct Relayed {
    bool ready = false;
    std::vector<std::string> records;
    bool wellFormed = true;
};

// Splits standard output into the ready marker and the length-prefixed records.
Relayed parseOutput(const std::string& out) {
    Relayed relayed;
    if (out.size() < 2 || out.compare(0, 2, kReady) != 0) return relayed;
    relayed.ready = true;
    std::size_t at = 2;
    while (at < out.size()) {
        if (at + 2 > out.size()) {
            relayed.wellFormed = false;
            break;
        }
        const std::size_t length = (static_cast<uint8_t>(out[at]) << 8) | static_cast<uint8_t>(out[at + 1]);
        if (at + 2 + length > out.size()) {
            relayed.wellFormed = false;
            break;
        }
        relayed.records.push_back(out.substr(at + 2, length));
        at += 2 + length;
    }
    return relayed;
}

ProcessLaunch natecho(std::vector<std::string> arguments) {
    ProcessLaunch launch;
    launch.argv = {builtProgram("natecho")};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    return launch;
}

ProcessLaunch natechoTo(const StunResponder& server, const char* family = "4", const char* address = "127.0.0.1",
                        const char* interface = "lo") {
    return natecho({family, address, std::to_string(server.port()), interface});
}

bool hasIpv6Loopback() {
    try {
        StunResponder probe(AF_INET6, "::1", StunResponder::silent());
        return true;
    } catch (...) {
        return false;
    }
}

TEST(NatechoArguments, everyBrokenRuleExitsTwoWithoutOutput) {
    const std::vector<std::vector<std::string>> table = {
        {},
        {"4", "127.0.0.1", "3478"},
        {"4", "127.0.0.1", "3478", "lo", "extra"},
        {"44", "127.0.0.1", "3478", "lo"},
        {"", "127.0.0.1", "3478", "lo"},
        {"5", "127.0.0.1", "3478", "lo"},
        {"4", "localhost", "3478", "lo"},
        {"4", "127.1", "3478", "lo"},
        {"4", "::1", "3478", "lo"},
        {"6", "127.0.0.1", "3478", "lo"},
        {"6", "ip6-localhost", "3478", "lo"},
        {"4", "127.0.0.1", "3478x", "lo"},
        {"4", "127.0.0.1", "0", "lo"},
        {"4", "127.0.0.1", "65536", "lo"},
        {"4", "127.0.0.1", "99999999999999999999", "lo"},
        {"4", "127.0.0.1", "+3478", "lo"},
        {"4", "127.0.0.1", " 3478", "lo"},
        {"4", "127.0.0.1", "-1", "lo"},
        {"4", "127.0.0.1", "", "lo"},
        {"4", "127.0.0.1", "3478", "nosuchif0"},
        {"4", "127.0.0.1", "3478", ""},
        {"4", "127.0.0.1", "3478", "averyveryverylonginterfacename"},
    };
    for (const auto& arguments : table) {
        std::string shown;
        for (const auto& word : arguments) shown += "'" + word + "' ";
        SpawnedProcess helper(natecho(arguments));
        helper.closeInput();
        ASSERT_TRUE(helper.finish()) << shown;
        EXPECT_EQ(helper.exitStatus(), 2) << shown;
        EXPECT_EQ(helper.out(), "") << shown;
        EXPECT_EQ(helper.err(), "") << shown;
    }
}

TEST(NatechoArguments, highestPortAndLeadingZerosAreDecimal) {
    for (const char* port : {"65535", "03478"}) {
        SpawnedProcess helper(natecho({"4", "127.0.0.1", port, "lo"}));
        helper.closeInput();
        ASSERT_TRUE(helper.finish()) << port;
        EXPECT_EQ(helper.exitStatus(), 0) << port;
        EXPECT_EQ(helper.out(), kReady) << port;
    }
}

TEST(NatechoRelay, passesTheResponseCarryingTheMappedAddress) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 1; }, 3s));
    helper.closeInput();
    const auto started = Clock::now();
    ASSERT_TRUE(helper.finish());
    EXPECT_LT(Clock::now() - started, 1s) << "closing standard input ends the relay at once";

    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.err(), "");
    const auto relayed = parseOutput(helper.out());
    ASSERT_TRUE(relayed.ready && relayed.wellFormed);
    ASSERT_EQ(relayed.records.size(), 1u);
    ASSERT_EQ(server.sources().size(), 1u);
    EXPECT_EQ(mappedAddress(relayed.records[0]), server.sources()[0]);
    EXPECT_EQ(relayed.records[0].substr(4, 16), bindingRequest(kTransaction).substr(4, 16));
}

TEST(NatechoRelay, scopesItsSocketWithoutPrivileges) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    ProcessLaunch launch = natechoTo(server);
    launch.runAs = 65534;  // nobody
    SpawnedProcess helper(launch);
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 1; }, 3s))
        << "exit " << helper.exitStatus();
    helper.closeInput();
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
}

TEST(NatechoRelay, relaysOverIpv6) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    StunResponder server(AF_INET6, "::1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server, "6", "::1"));
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 1; }, 3s));
    helper.closeInput();
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
    const auto relayed = parseOutput(helper.out());
    ASSERT_EQ(relayed.records.size(), 1u);
    EXPECT_EQ(mappedAddress(relayed.records[0]), server.sources().at(0));
}

TEST(NatechoRelay, aServerThatNeverAnswersEndsTheRelayAfterFiveSeconds) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::silent());
    SpawnedProcess helper(natechoTo(server));
    helper.send(bindingRequest(kTransaction));
    const auto started = Clock::now();
    ASSERT_TRUE(helper.finish(10s));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.out(), kReady);
    EXPECT_EQ(server.received(), 1);
}

TEST(NatechoRelay, dropsEveryResponseThatDoesNotAnswerTheRequest) {
    auto reply = [](const std::string& request, const sockaddr_storage& from) {
        const std::string good = successResponse(request, from);
        std::string error = good;
        error[1] = 0x11;  // Binding Error Response 0x0111
        std::string foreign = good;
        foreign[19] = static_cast<char>(foreign[19] ^ 0x5a);
        std::string badCookie = good;
        badCookie[4] = 0x22;
        std::string longest = good;
        longest.resize(1200, '\0');
        std::string tooLong = good;
        tooLong.resize(1201, '\0');
        return std::vector<std::string>{good.substr(0, 19), error,         foreign, badCookie, tooLong,
                                        "garbage",          std::string(), longest, good};
    };
    StunResponder server(AF_INET, "127.0.0.1", reply);
    SpawnedProcess helper(natechoTo(server));
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 2; }, 3s));
    // Nothing else arrives later.
    helper.runUntil([] { return false; }, 300ms);
    helper.closeInput();
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
    const auto relayed = parseOutput(helper.out());
    ASSERT_TRUE(relayed.wellFormed);
    ASSERT_EQ(relayed.records.size(), 2u);
    EXPECT_EQ(relayed.records[0].size(), 1200u);
    EXPECT_EQ(mappedAddress(relayed.records[1]), server.sources().at(0));
}

struct BrokenRequest {
    const char* name;
    std::string bytes;
};

TEST(NatechoRelay, aRequestThatBreaksTheRulesEndsTheRelayAtOnce) {
    const std::vector<BrokenRequest> table = {
        {"wrong cookie", bindingRequest(kTransaction, 0x0001, 0, 0x2112A443)},
        {"non-zero length", bindingRequest(kTransaction, 0x0001, 8)},
        {"binding indication", bindingRequest(kTransaction, 0x0011)},
        {"success response", bindingRequest(kTransaction, 0x0101)},
    };
    for (const auto& request : table) {
        StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
        SpawnedProcess helper(natechoTo(server));
        helper.send(request.bytes);  // standard input stays open
        const auto started = Clock::now();
        ASSERT_TRUE(helper.finish(3s)) << request.name;
        EXPECT_LT(Clock::now() - started, 1s) << request.name;
        EXPECT_EQ(helper.exitStatus(), 0) << request.name;
        EXPECT_EQ(helper.out(), kReady) << request.name;
        EXPECT_EQ(server.received(), 0) << request.name;
    }
}

TEST(NatechoRelay, sendsFourIdenticalRequestsAndStopsAtTheFifth) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    for (int i = 0; i < 4; ++i) helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 4; }, 3s));
    helper.send(bindingRequest(kTransaction));
    const auto started = Clock::now();
    ASSERT_TRUE(helper.finish(3s));
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(server.received(), 4);
    EXPECT_EQ(parseOutput(helper.out()).records.size(), 4u);
}

TEST(NatechoRelay, aSecondRequestWithAnotherTransactionIdEndsTheRelay) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.runUntil([&] { return parseOutput(helper.out()).records.size() == 1; }, 3s));
    helper.send(bindingRequest("ba9876543210"));
    ASSERT_TRUE(helper.finish(3s));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(server.received(), 1);
    EXPECT_EQ(parseOutput(helper.out()).records.size(), 1u);
}

TEST(NatechoRelay, requestsArriveWhateverTheChunkingOfStandardInput) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    const std::string request = bindingRequest(kTransaction);
    helper.send(request.substr(0, 7));
    helper.runUntil([] { return false; }, 100ms);
    helper.send(request.substr(7) + request.substr(0, 13));
    helper.runUntil([] { return false; }, 100ms);
    helper.send(request.substr(13));
    ASSERT_TRUE(helper.runUntil([&] { return server.received() == 2; }, 3s));
    helper.closeInput();
    ASSERT_TRUE(helper.finish());
    EXPECT_EQ(helper.exitStatus(), 0);
}

TEST(NatechoRelay, endOfInputInsideARequestEndsTheRelayWithoutSendingIt) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    helper.send(bindingRequest(kTransaction).substr(0, 12));
    helper.closeInput();
    ASSERT_TRUE(helper.finish(3s));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.out(), kReady);
    EXPECT_EQ(server.received(), 0);
}

TEST(NatechoRelay, aClosedStandardOutputGivesExitThirteen) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    for (bool ignoreSigpipe : {false, true}) {
        ProcessLaunch launch = natechoTo(server);
        launch.closedStdout = true;
        launch.ignoreSigpipe = ignoreSigpipe;
        SpawnedProcess helper(launch);
        helper.closeInput();
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), 13);
        EXPECT_EQ(helper.err(), "");
    }
}

TEST(NatechoRelay, aReaderThatGoesAwayEndsTheRelayWithExitZeroNotSigpipe) {
    StunResponder server(AF_INET, "127.0.0.1", StunResponder::answering());
    SpawnedProcess helper(natechoTo(server));
    ASSERT_TRUE(helper.runUntil([&] { return helper.out().size() == 2; }, 3s));
    helper.closeOutputReader();
    helper.send(bindingRequest(kTransaction));
    ASSERT_TRUE(helper.finish(3s));
    EXPECT_EQ(helper.termSignal(), 0);
    EXPECT_EQ(helper.exitStatus(), 0);
}

}  // namespace
}  // namespace vessik::test
