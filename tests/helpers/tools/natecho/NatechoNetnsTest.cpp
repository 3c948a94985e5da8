#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "support/SpawnedProcess.h"
#include "helpers/tools/natecho/StunResponder.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

const std::string kServer = "10.203.0.9";

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The records after the ready marker.
std::vector<std::string> records(const std::string& out) {
    std::vector<std::string> found;
    std::size_t at = 2;
    while (out.size() >= 2 && at + 2 <= out.size()) {
        const std::size_t length = (static_cast<uint8_t>(out[at]) << 8) | static_cast<uint8_t>(out[at + 1]);
        if (at + 2 + length > out.size()) break;
        found.push_back(out.substr(at + 2, length));
        at += 2 + length;
    }
    return found;
}

// This test's namespace reaches a STUN server in a peer namespace over two veth pairs:
// va0 (10.201.0.1) and va1 (10.202.0.1). The route through va0 is preferred, so only a socket
// scoped to va1 reaches the server from 10.202.0.1.
class NatechoTwoLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        m_peer = "vessik-natecho-" + std::to_string(::getpid());
        ASSERT_TRUE(sh("ip netns add " + m_peer));
        m_created = true;
        const std::string in = "ip -n " + m_peer + " ";
        for (const char* command : {
                 "ip link set lo up",
                 "ip link add va0 type veth peer name vb0 netns PEER",
                 "ip link add va1 type veth peer name vb1 netns PEER",
                 "ip addr add 10.201.0.1/24 dev va0",
                 "ip addr add 10.202.0.1/24 dev va1",
                 "ip link set va0 up",
                 "ip link set va1 up",
                 "IN addr add 10.201.0.2/24 dev vb0",
                 "IN addr add 10.202.0.2/24 dev vb1",
                 "IN addr add 10.203.0.9/32 dev lo",
                 "IN link set lo up",
                 "IN link set vb0 up",
                 "IN link set vb1 up",
                 "ip route add 10.203.0.0/24 via 10.201.0.2 dev va0 metric 10",
                 "ip route add 10.203.0.0/24 via 10.202.0.2 dev va1 metric 20",
                 "sysctl -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.va0.rp_filter=0 net.ipv4.conf.va1.rp_filter=0",
             }) {
            std::string line = command;
            if (line.rfind("IN ", 0) == 0) line = in + line.substr(3);
            if (auto at = line.find("PEER"); at != std::string::npos) line.replace(at, 4, m_peer);
            ASSERT_TRUE(sh(line)) << line;
        }
    }

    void TearDown() override {
        m_server.reset();
        if (m_created) sh("ip netns del " + m_peer);
    }

    // Starts the responder inside the peer namespace, then comes back.
    void startServer(StunResponder::Reply reply) {
        UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        UniqueFd peer(::open(("/run/netns/" + m_peer).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(home && peer);
        ASSERT_EQ(::setns(peer.get(), CLONE_NEWNET), 0);
        m_server = std::make_unique<StunResponder>(AF_INET, kServer, std::move(reply));
        ASSERT_EQ(::setns(home.get(), CLONE_NEWNET), 0);
    }

    ProcessLaunch natecho(const char* interface) {
        ProcessLaunch launch;
        launch.argv = {builtProgram("natecho"), "4", kServer, std::to_string(m_server->port()), interface};
        return launch;
    }

    std::string m_peer;
    bool m_created = false;
    std::unique_ptr<StunResponder> m_server;
};

TEST_F(NatechoTwoLinks, theMappedAddressIsTheOneOfTheNamedInterface) {
    startServer(StunResponder::answering());
    for (const auto& [interface, address] : {std::pair{"va0", "10.201.0.1:"}, std::pair{"va1", "10.202.0.1:"}}) {
        SpawnedProcess helper(natecho(interface));
        helper.send(bindingRequest("0123456789ab"));
        ASSERT_TRUE(helper.runUntil([&] { return records(helper.out()).size() == 1; }, 3s)) << interface;
        helper.closeInput();
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), 0);
        const auto mapped = mappedAddress(records(helper.out()).at(0));
        EXPECT_EQ(mapped.rfind(address, 0), 0u) << interface << " mapped as " << mapped;
    }
}

TEST_F(NatechoTwoLinks, aSocketScopedToAnInterfaceWithoutThatRouteNeverReachesTheServer) {
    startServer(StunResponder::answering());
    SpawnedProcess helper(natecho("lo"));
    helper.send(bindingRequest("0123456789ab"));
    ASSERT_TRUE(helper.finish(10s));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.out(), std::string(2, '\0'));
    EXPECT_EQ(helper.err(), "");
    EXPECT_EQ(m_server->received(), 0);
}

TEST_F(NatechoTwoLinks, aLinkThatLostItsPeerTimesOutAfterFiveSeconds) {
    startServer(StunResponder::answering());
    ASSERT_TRUE(sh("ip -n " + m_peer + " link set vb1 down"));
    SpawnedProcess helper(natecho("va1"));
    helper.send(bindingRequest("0123456789ab"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(helper.finish(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(helper.out(), std::string(2, '\0'));
    EXPECT_EQ(m_server->received(), 0);
}

}  // namespace
}  // namespace vessik::test
