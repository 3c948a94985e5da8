// The stand-in runtime on a machine with public IPv6 addresses: a network namespace of this
// test process with addresses on a veth pair.
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "supervision/PairingQRCode.h"
#include "supervision/PublicIPv6.h"
#include "supervision/QrDecode.h"
#include "supervision/RuntimeHarness.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

bool ip(std::vector<std::string> arguments) {
    ChildRequest request;
    request.program = "/usr/sbin/ip";
    request.arguments = std::move(arguments);
    request.timeout = 10s;
    return runChild(request).exitedWith(0);
}

class PeerRuntimeWithPublicAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(ip({"link", "add", "wan0", "type", "veth", "peer", "name", "docker0"}));
        ASSERT_TRUE(ip({"link", "set", "wan0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "docker0", "up"}));
        ASSERT_TRUE(ip({"addr", "add", "2a01:4f8::5/64", "dev", "wan0", "nodad"}));
        ASSERT_TRUE(ip({"addr", "add", "2001:4860:0:0:0:0:0:12/64", "dev", "wan0", "nodad"}));
        ASSERT_TRUE(ip({"addr", "add", "fd00::7/64", "dev", "wan0", "nodad"}));
        ASSERT_TRUE(ip({"addr", "add", "2a02::9/64", "dev", "docker0", "nodad"}));
    }
};

TEST_F(PeerRuntimeWithPublicAddresses, invitationCarriesThisHostsPublicAddresses) {
    const std::vector<std::string> expected = {"2001:4860::12", "2a01:4f8::5"};
    ASSERT_EQ(PublicIPv6::candidates(), expected);

    test::StateDir state;
    test::RuntimeProcess runtime(state, test::freeTcpPort());
    const auto observation = test::waitForStatus(state.dir.path(), 15s);
    ASSERT_TRUE(observation) << state.logText();
    EXPECT_EQ(observation->candidates, expected);
    EXPECT_EQ(observation->status->globalIPv6CandidateCount, 2);

    const auto now = std::chrono::system_clock::now();
    const auto invitation = observation->status->validInvitation(now, observation->candidates);
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->candidates, expected);
    EXPECT_FALSE(invitation->remoteDiscovery);
    // Without this host's addresses, a direct-only invitation is not offered.
    EXPECT_FALSE(observation->status->validInvitation(now, {}));

    const auto& payload = observation->status->pairing->payload;
    const auto image = PairingQRCode::image(payload, now);
    ASSERT_TRUE(image);
    EXPECT_EQ(test::decodeQr(*image), payload);

    ASSERT_EQ(::kill(runtime.pid(), SIGTERM), 0);
    EXPECT_EQ(runtime.waitExit(10s), 143);
}

}  // namespace
}  // namespace vessik
