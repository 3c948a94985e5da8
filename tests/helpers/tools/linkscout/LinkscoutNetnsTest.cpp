#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/SpawnedProcess.h"
#include "helpers/tools/linkscout/LinkSurvey.h"
#include "helpers/tools/linkscout/NetworkView.h"
#include "helpers/tools/linkscout/RouteDump.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Answer {
    int status = -1;
    std::string out;
    std::string err;
    Clock::duration took{};
};

Answer runLinkscout() {
    ProcessLaunch launch;
    launch.argv = {builtProgram("linkscout")};
    const auto started = Clock::now();
    SpawnedProcess helper(launch);
    helper.closeInput();
    EXPECT_TRUE(helper.finish(5s));
    return {helper.exitStatus(), helper.out(), helper.err(), Clock::now() - started};
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Each case runs in a network namespace of its own, so the host's links never show.
class LinkscoutNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    }

    // A veth pair, its one end carrying the default route.
    void addVethDefaultRoute() {
        ASSERT_TRUE(sh("ip link add vsa type veth peer name vsb"));
        ASSERT_TRUE(sh("ip addr add 10.77.0.1/24 dev vsa"));
        ASSERT_TRUE(sh("ip link set vsb up && ip link set vsa up"));
        ASSERT_TRUE(sh("ip route add default via 10.77.0.2 dev vsa"));
        // Carrier comes up asynchronously.
        for (int i = 0; i < 100 && !sh("ip link show vsa | grep -q LOWER_UP"); ++i) ::usleep(10000);
    }

    // A sysfs view in which vsa looks like a physical link of the given parts.
    void presentVsaAs(const std::vector<std::string>& parts) {
        const std::string entry = m_sys.file("class/net/vsa");
        fs::create_directories(entry);
        m_sys.write("class/net/vsa/ifindex", std::to_string(::if_nametoindex("vsa")) + "\n");
        m_sys.write("class/net/vsa/type", "1\n");
        for (const auto& part : parts) fs::create_directories(entry + "/" + part);
    }

    // Shows the built sysfs view at /sys/class/net to the programs this test starts.
    void mountSysView() {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount(m_sys.file("class/net").c_str(), "/sys/class/net", nullptr, MS_BIND, nullptr), 0);
    }

    TempDir m_sys;
};

TEST_F(LinkscoutNamespace, anEmptyNamespaceGivesExitTwoAtOnce) {
    const auto answer = runLinkscout();
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "");
    EXPECT_LT(answer.took, 1s);
}

TEST_F(LinkscoutNamespace, aDefaultRouteThroughVethIsNoPhysicalLink) {
    addVethDefaultRoute();
    const auto answer = runLinkscout();
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "");
}

TEST_F(LinkscoutNamespace, theSurveyAndRouteDumpFindTheRouteCarryingLink) {
    addVethDefaultRoute();
    presentVsaAs({"device"});
    linkscout::NetworkView view;
    auto routes = linkscout::dumpDefaultRoutes(linkscout::monotonicMs() + 1000);
    ASSERT_TRUE(routes.has_value());
    view.defaultRoutes = *routes;
    view.links = linkscout::surveyLinks(m_sys.path());
    const auto chosen = linkscout::choosePhysicalLink(view);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->name, "vsa");
    EXPECT_EQ(chosen->kind, linkscout::LinkKind::ethernet);
}

TEST_F(LinkscoutNamespace, printsTheRouteCarryingLinkAsOneJsonLine) {
    addVethDefaultRoute();
    const std::string index = std::to_string(::if_nametoindex("vsa"));
    const struct {
        std::vector<std::string> parts;
        const char* type;
    } table[] = {{{"device"}, "ethernet"}, {{"device", "phy80211"}, "wifi"}};
    fs::create_directories(m_sys.file("class/net"));
    mountSysView();
    for (const auto& row : table) {
        fs::remove_all(m_sys.file("class/net/vsa"));
        presentVsaAs(row.parts);
        const auto answer = runLinkscout();
        EXPECT_EQ(answer.status, 0) << row.type;
        EXPECT_EQ(answer.out,
                  std::string(R"({"interface":"vsa","index":)") + index + R"(,"type":")" + row.type + "\"}\n");
        EXPECT_EQ(answer.err, "");
    }
}

TEST_F(LinkscoutNamespace, aLinkThatIsDownIsNotPrinted) {
    addVethDefaultRoute();
    presentVsaAs({"device"});
    mountSysView();
    ASSERT_TRUE(sh("ip link set vsb down"));
    for (int i = 0; i < 100 && sh("ip link show vsa | grep -q LOWER_UP"); ++i) ::usleep(10000);
    const auto answer = runLinkscout();
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.out, "");
}

}  // namespace
}  // namespace vessik::test
