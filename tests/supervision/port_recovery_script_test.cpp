// The stand-in port-recovery script, run by node the way the supervisor runs it, against real
// sockets held by this test: who holds the port, and which holders may be offered for ending.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "supervision/RuntimeScripts.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// Bound TCP sockets that do not listen are listed by the kernel's socket diagnostics only
// on recent kernels (6.8 has it); on older ones the script finds the port taken without a holder.
bool kernelListsBoundSockets() {
    struct utsname name{};
    int major = 0, minor = 0;
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 8);
}

// A TCP socket on a kernel-chosen port of all IPv4 addresses, bound and maybe listening.
UniqueFd holdPort(bool listening, int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd.get(), 1) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return UniqueFd();
    port = ntohs(address.sin_port);
    return fd;
}

class PortRecoveryScriptTest : public ::testing::Test {
protected:
    PortRecoveryScriptTest() {
        std::filesystem::create_directories(m_dir.path() + "/Resources/runtime");
        std::filesystem::create_directories(m_dir.path() + "/Resources/PortRecovery");
        std::filesystem::create_symlink("/usr/bin/node", runtime() + "/node");
        std::filesystem::copy_file(VESSIK_PORT_RECOVERY_DIR "/port-recovery.mjs",
                                   m_dir.path() + "/Resources/PortRecovery/port-recovery.mjs");
        std::filesystem::copy_file(VESSIK_BIN_DIR "/sockpeek", m_dir.path() + "/Resources/PortRecovery/sockpeek");
        std::filesystem::create_directories(state());
    }
    std::string runtime() const { return m_dir.path() + "/Resources/runtime"; }
    std::string state() const { return m_dir.path() + "/state"; }

    std::optional<RuntimeScripts::PortConflict> find(int port) const {
        RuntimeScripts::Host host;
        host.listenPort = std::to_string(port);
        host.portRecoveryTimeout = 60s;
        return RuntimeScripts::readPortRecovery(host, runtime(), state(), std::nullopt);
    }

private:
    test::TempDir m_dir;
};

TEST_F(PortRecoveryScriptTest, namesEveryHolderButOffersOnlyListenersForEnding) {
    struct Case {
        const char* name;
        bool listening;
        bool offered;
    };
    const Case cases[] = {{"listening socket", true, true}, {"bound socket that does not listen", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const UniqueFd held = holdPort(c.listening, port);
        ASSERT_TRUE(held);
        const auto finding = find(port);
        ASSERT_TRUE(finding);
        EXPECT_EQ(finding->state, "occupied");
        EXPECT_EQ(finding->port, port);
        EXPECT_EQ(finding->canClean, c.offered);
        EXPECT_EQ(finding->confirmationToken.has_value(), c.offered);
        if (!c.listening && !kernelListsBoundSockets()) continue;
        ASSERT_EQ(finding->owners.size(), 1u);
        EXPECT_EQ(finding->owners[0].pid, ::getpid());
        EXPECT_EQ(finding->owners[0].port, port);
        EXPECT_TRUE(finding->owners[0].canSignal);
    }
}

TEST_F(PortRecoveryScriptTest, aPortNobodyHoldsIsClear) {
    int port = 0;
    { const UniqueFd released = holdPort(false, port); }
    ASSERT_GT(port, 0);
    const auto finding = find(port);
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->state, "clear");
    EXPECT_TRUE(finding->owners.empty());
}

}  // namespace
}  // namespace vessik
