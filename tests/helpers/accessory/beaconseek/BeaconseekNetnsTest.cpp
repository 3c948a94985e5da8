/*
 * Runs the real beaconseek program as a child process against an avahi-daemon and system bus of
 * the test's own, and judges it by exit status, standard output, standard error and running time.
 * The fixture first moves the test process into its own network and mount namespaces and then
 * starts the bus. A test starts the daemon if it needs one, publishes services and only then
 * launches the helper. The answer is parsed into sorted entries, so the checks don't depend on the
 * order in which services were found.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateAvahi.h"
#include "common/StrictJson.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kType = "_dorvo-halk-connector._tcp";
// Sixty-four lower-case hexadecimal digits, the form the helper accepts. The bad fingerprints
// below differ from it by a missing digit or by capitals.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The time taken runs from just before the process is launched until it has finished, so it
// includes start-up as well as the search.
struct Answer {
    int status = -1;
    std::string out;
    std::string err;
    Clock::duration took{};
};

ProcessLaunch beaconseekLaunch(std::vector<std::string> arguments = {}) {
    ProcessLaunch launch;
    launch.argv = {builtProgram("beaconseek")};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.killedWithTest = true;
    return launch;
}

// A helper that overruns the 15 s limit fails the test without ending it, so the caller's own
// checks still report what was collected.
Answer collect(SpawnedProcess& helper, Clock::time_point started) {
    EXPECT_TRUE(helper.finish(15s));
    return {helper.exitStatus(), helper.out(), helper.err(), Clock::now() - started};
}

// The clock is read before the launch, so the measured time can't come out shorter than the search
// itself. Input is closed at once because the helper expects none.
Answer runBeaconseek(std::vector<std::string> arguments = {}) {
    const auto started = Clock::now();
    SpawnedProcess helper(beaconseekLaunch(std::move(arguments)));
    helper.closeInput();
    return collect(helper, started);
}

struct Entry {
    std::string displayName;
    std::string halkFingerprint;
    std::string address;
    // The fingerprint takes no part in the order: two entries that differ only in it count as
    // equivalent when sorted.
    bool operator<(const Entry& other) const {
        return std::tie(displayName, address) < std::tie(other.displayName, other.address);
    }
};

// The answer's entries; each must carry exactly the three string members.
std::vector<Entry> entriesOf(const std::string& out) {
    std::vector<Entry> entries;
    const auto list = json::parse(out);
    for (const auto& element : json::asArray(list, "answer")) {
        // Together with the three required names below, a size of three rules out any additional
        // member.
        EXPECT_EQ(json::asObject(element, "entry").size(), 3u);
        entries.push_back({json::requireString(element, "displayName"), json::requireString(element, "halkFingerprint"),
                           json::requireString(element, "address")});
    }
    // Sorting lets tests name entries by index whatever order the helper wrote them in.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> accessoryArguments(const std::string& name, std::vector<std::string> txt,
                                            const std::string& port = "17465") {
    // avahi-publish reads name, type and port by position and takes everything after them as TXT
    // strings, so the TXT strings must come last. An empty list publishes a service without any.
    std::vector<std::string> arguments{"-s", name, kType, port};
    arguments.insert(arguments.end(), txt.begin(), txt.end());
    return arguments;
}

// Each test gets a new fixture and calls enterNamespaces again, so interfaces and services made by
// one test aren't visible to the next.
class BeaconseekNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The namespaces must come before the bus, because child processes inherit the ones in
        // force when they are started. A skip here also keeps the test body from running, so
        // m_avahi is not used while null.
        if (!PrivateAvahi::enterNamespaces(why)) GTEST_SKIP() << why;
        m_avahi = std::make_unique<PrivateAvahi>();
        ASSERT_TRUE(m_avahi->startBus());
    }

    // A failed assertion in these two wrappers marks the test as failed but returns only from the
    // wrapper.
    void startDaemon() { ASSERT_TRUE(m_avahi->startDaemon()); }
    void publish(const std::vector<std::string>& arguments) { ASSERT_TRUE(m_avahi->publish(arguments)); }

    std::unique_ptr<PrivateAvahi> m_avahi;
};

TEST_F(BeaconseekNamespace, findsAPublishedAccessoryAndIgnoresEveryForeignService) {
    startDaemon();
    publish(accessoryArguments("Halk 客厅/One", {"v=2", "fp=" + kFingerprint}));
    // Apart from the row with no TXT strings, each row departs from a good accessory in one point:
    // port, v, fp or name. For example, substr(1) drops one digit of 64 and leaves 63.
    const struct {
        const char* name;
        std::vector<std::string> txt;
        const char* port;
    } foreign[] = {
        {"other port", {"v=2", "fp=" + kFingerprint}, "17466"},
        {"version three", {"v=3", "fp=" + kFingerprint}, "17465"},
        {"version padded", {"v=02", "fp=" + kFingerprint}, "17465"},
        {"version spaced", {"v=2 ", "fp=" + kFingerprint}, "17465"},
        {"no version", {"fp=" + kFingerprint}, "17465"},
        {"no fingerprint", {"v=2"}, "17465"},
        {"short fingerprint", {"v=2", "fp=" + kFingerprint.substr(1)}, "17465"},
        {"upper fingerprint", {"v=2", "fp=0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}, "17465"},
        {"no txt at all", {}, "17465"},
        {"zero\xe2\x80\x8bwidth", {"v=2", "fp=" + kFingerprint}, "17465"},
        {"line\nfeed", {"v=2", "fp=" + kFingerprint}, "17465"},
    };
    for (const auto& service : foreign) publish(accessoryArguments(service.name, service.txt, service.port));
    // The right fields under another service type.
    publish({"-s", "other type", "_dorvo-other._tcp", "17465", "v=2", "fp=" + kFingerprint});

    const auto answer = runBeaconseek();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.err, "");
    // Taking back() of an empty string is undefined, so an empty answer has to end the test here.
    ASSERT_FALSE(answer.out.empty());
    EXPECT_NE(answer.out.back(), '\n');
    // Loopback answers over IPv4 and IPv6 with the same IPv4 address: one entry.
    const auto entries = entriesOf(answer.out);
    ASSERT_EQ(entries.size(), 1u) << answer.out;
    EXPECT_EQ(entries[0].displayName, "Halk 客厅/One");
    EXPECT_EQ(entries[0].halkFingerprint, kFingerprint);
    EXPECT_EQ(entries[0].address, "127.0.0.1");
    // The lower bound shows that the helper keeps listening after its first hit; the upper one
    // that it stops by itself.
    EXPECT_GE(answer.took, 3900ms);
    EXPECT_LT(answer.took, 7s);
}

TEST_F(BeaconseekNamespace, nothingPublishedGivesAnEmptyArrayAfterTheSearch) {
    startDaemon();
    // The command line is ignored and standard input is not read: both stay as the caller left them.
    const auto started = Clock::now();
    // runBeaconseek would not do here, since it closes the input before collecting.
    SpawnedProcess helper(beaconseekLaunch({"--anything", "at all"}));
    const auto answer = collect(helper, started);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, "[]");
    EXPECT_EQ(answer.err, "");
    EXPECT_GE(answer.took, 3900ms);
}

TEST_F(BeaconseekNamespace, withoutADaemonTheSearchIsUnavailable) {
    // SetUp has started the bus but nobody called startDaemon. The helper must report this early
    // instead of sitting out the search, hence the 3 s bound.
    const auto onBus = runBeaconseek();
    EXPECT_EQ(onBus.status, 2);
    EXPECT_EQ(onBus.out, "");
    EXPECT_EQ(onBus.err, "HALK_DISCOVERY_UNAVAILABLE\n");
    EXPECT_LT(onBus.took, 3s);

    // No system bus at all.
    TempDir nowhere;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere.file("none")).c_str(), 1);
    // The variable now names a socket that doesn't exist in a new folder. The next test's startBus
    // sets it again.
    const auto noBus = runBeaconseek();
    EXPECT_EQ(noBus.status, 2);
    EXPECT_EQ(noBus.out, "");
    EXPECT_EQ(noBus.err, "HALK_DISCOVERY_UNAVAILABLE\n");
}

TEST_F(BeaconseekNamespace, aDaemonThatGoesAwayMidSearchDiscardsWhatWasFound) {
    startDaemon();
    publish(accessoryArguments("Halk", {"v=2", "fp=" + kFingerprint}));
    const auto started = Clock::now();
    SpawnedProcess helper(beaconseekLaunch());
    helper.closeInput();
    // The condition never holds, so this serves as a 1.5 s wait, well inside a search of at least
    // 3.9 s.
    helper.runUntil([] { return false; }, 1500ms);
    m_avahi->stopDaemon();
    const auto answer = collect(helper, started);
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "HALK_DISCOVERY_UNAVAILABLE\n");
}

TEST_F(BeaconseekNamespace, aServiceWithdrawnDuringTheSearchIsNotInTheAnswer) {
    startDaemon();
    publish(accessoryArguments("Halk gone", {"v=2", "fp=" + kFingerprint}));
    publish(accessoryArguments("Halk stays", {"v=2", "fp=" + kFingerprint}));
    const auto started = Clock::now();
    SpawnedProcess helper(beaconseekLaunch());
    helper.closeInput();
    helper.runUntil([] { return false; }, 1500ms);
    // Index 0 is the first service published, "Halk gone". Its removal comes while the helper is
    // still searching.
    m_avahi->withdraw(0);
    const auto answer = collect(helper, started);
    EXPECT_EQ(answer.status, 0);
    const auto entries = entriesOf(answer.out);
    ASSERT_EQ(entries.size(), 1u) << answer.out;
    EXPECT_EQ(entries[0].displayName, "Halk stays");
}

TEST_F(BeaconseekNamespace, anAccessoryOnThirteenInterfacesGivesItsFirstEightAddresses) {
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(sh("ip link add va" + n + " type veth peer name vb" + n));
        ASSERT_TRUE(sh("ip addr add 10.9." + n + ".1/24 dev va" + n));
        ASSERT_TRUE(sh("ip addr add 10.9." + n + ".2/24 dev vb" + n));
        // A veth end has a carrier only while its peer is up too, so both ends are raised.
        ASSERT_TRUE(sh("ip link set va" + n + " up && ip link set vb" + n + " up"));
    }
    startDaemon();
    publish(accessoryArguments("Halk", {"v=2", "fp=" + kFingerprint}));
    const auto answer = runBeaconseek();
    EXPECT_EQ(answer.status, 0);
    const auto entries = entriesOf(answer.out);
    ASSERT_EQ(entries.size(), 8u) << answer.out;
    std::set<std::string> addresses;
    for (const auto& entry : entries) {
        addresses.insert(entry.address);
        EXPECT_EQ(entry.address.find(':'), std::string::npos);
        EXPECT_TRUE(entry.address.starts_with("10.9.") || entry.address == "127.0.0.1") << entry.address;
    }
    // Eight different values in the set mean that no address was listed twice. Which eight they
    // are is left open.
    EXPECT_EQ(addresses.size(), 8u);
}

TEST_F(BeaconseekNamespace, thirtyThreeAccessoriesGiveThirtyTwoEntries) {
    startDaemon();
    for (int i = 0; i < 33; ++i)
        publish(accessoryArguments("Halk " + std::to_string(i), {"v=2", "fp=" + kFingerprint}));
    const auto answer = runBeaconseek();
    EXPECT_EQ(answer.status, 0);
    const auto entries = entriesOf(answer.out);
    EXPECT_EQ(entries.size(), 32u);
    std::set<std::string> names;
    for (const auto& entry : entries) names.insert(entry.displayName);
    // Names run from "Halk 0" to "Halk 32". Thirty-two different ones show that one accessory was
    // left out, not that another was repeated; which one is left open.
    EXPECT_EQ(names.size(), 32u);
}

TEST_F(BeaconseekNamespace, anAccessoryWhoseHostHasOnlyIpv6AddressesIsNotListed) {
    startDaemon();
    publish({"-a", "-R", "sixonly.local", "fd00::17"});
    publish({"-s", "-H", "sixonly.local", "Halk six", kType, "17465", "v=2", "fp=" + kFingerprint});
    publish({"-a", "-R", "fouronly.local", "10.44.0.7"});
    publish({"-s", "-H", "fouronly.local", "Halk four", kType, "17465", "v=2", "fp=" + kFingerprint});
    const auto answer = runBeaconseek();
    EXPECT_EQ(answer.status, 0);
    const auto entries = entriesOf(answer.out);
    ASSERT_EQ(entries.size(), 1u) << answer.out;
    EXPECT_EQ(entries[0].displayName, "Halk four");
    EXPECT_EQ(entries[0].address, "10.44.0.7");
}

}  // namespace
}  // namespace vessik::test
