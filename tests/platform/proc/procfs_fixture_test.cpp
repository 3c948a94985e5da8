// ProcFs over a fixture folder laid out like /proc, for the shapes a live system rarely shows.
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/proc/ProcFs.h"
#include "support/TempDir.h"

namespace vessik::proc {

bool operator==(const ListeningSocket& a, const ListeningSocket& b);
void PrintTo(const ListeningSocket& s, std::ostream* out);

namespace {

using namespace std::string_literals;

constexpr int64_t kBootTime = 1700000000;

struct FixtureProcess {
    pid_t pid = 0;
    std::string command = "worker";
    char state = 'S';
    pid_t parent = 1;
    uint64_t startTicks = 12345;
    uid_t uid = 1000;
    uid_t effectiveUid = 1000;
};

std::string statLine(pid_t pid, const std::string& command, char state, pid_t parent, uint64_t startTicks) {
    return std::to_string(pid) + " (" + command + ") " + state + " " + std::to_string(parent) +
           " 4001 4002 34816 4003 4194304 99 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(startTicks) +
           " 3133440 388 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 5 0 0 0 0 0\n";
}

std::string statusText(pid_t threadGroup, uid_t uid, uid_t effectiveUid) {
    return "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(threadGroup) +
           "\nNgid:\t0\nPid:\t" + std::to_string(threadGroup) + "\nPPid:\t1\nTracerPid:\t0\nUid:\t" +
           std::to_string(uid) + "\t" + std::to_string(effectiveUid) + "\t" + std::to_string(effectiveUid) + "\t" +
           std::to_string(effectiveUid) + "\nGid:\t0\t0\t0\t0\n";
}

// A folder laid out like /proc with a boot time, filled by each test.
class FixtureProc {
public:
    FixtureProc() { write("stat", "cpu  1 2 3 4\nintr 0\nbtime " + std::to_string(kBootTime) + "\n"); }

    const std::string& root() const { return m_dir.path(); }

    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(m_dir.file(name)).parent_path());
        m_dir.write(name, bytes, 0644);
    }
    void link(const std::string& name, const std::string& target) const {
        std::filesystem::create_directories(std::filesystem::path(m_dir.file(name)).parent_path());
        std::filesystem::create_symlink(target, m_dir.file(name));
    }
    void add(const FixtureProcess& process) const {
        const std::string base = std::to_string(process.pid) + "/";
        write(base + "stat", statLine(process.pid, process.command, process.state, process.parent, process.startTicks));
        write(base + "status", statusText(process.pid, process.uid, process.effectiveUid));
        write(base + "cmdline", process.command + "\0"s);
    }
    std::string path(const std::string& name) const { return m_dir.file(name); }

private:
    test::TempDir m_dir;
};

TEST(ProcFsFixture, identityTakesStartTimeFromTicksSinceBoot) {
    FixtureProc fixture;
    fixture.add({.pid = 100, .startTicks = 12345, .uid = 1000, .effectiveUid = 0});
    const ProcFs procfs(fixture.root());
    const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));

    const auto identity = procfs.identity(100);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, 100);
    EXPECT_EQ(identity->startSeconds, kBootTime + static_cast<int64_t>(12345 / hz));
    EXPECT_EQ(identity->startMicroseconds, static_cast<int32_t>(12345 % hz * 1000000 / hz));
    if (hz == 100) {
        EXPECT_EQ(identity->startMicroseconds, 450000);
    }
    EXPECT_EQ(identity->uid, 1000u) << "the real user, not the effective one";
    EXPECT_EQ(procfs.bootTimeSeconds(), kBootTime);

    EXPECT_TRUE(procfs.matches(*identity));
    auto changed = *identity;
    changed.startMicroseconds += 1;
    EXPECT_FALSE(procfs.matches(changed));
    changed = *identity;
    changed.startSeconds -= 1;
    EXPECT_FALSE(procfs.matches(changed));
    changed = *identity;
    changed.uid = 0;
    EXPECT_FALSE(procfs.matches(changed)) << "the same process under another owner is another identity";
}

TEST(ProcFsFixture, aClockSetAfterTheFirstReadingLeavesEveryIdentityAsItWas) {
    FixtureProc fixture;
    fixture.add({.pid = 110, .startTicks = 12345});
    const auto before = ProcFs(fixture.root()).identity(110);
    ASSERT_TRUE(before);
    // Setting the clock back by a moment moves the boot time the kernel reports by a second.
    fixture.write("stat", "cpu  1 2 3 4\nintr 0\nbtime " + std::to_string(kBootTime - 1) + "\n");
    const ProcFs later(fixture.root());
    EXPECT_EQ(later.bootTimeSeconds(), kBootTime);
    EXPECT_EQ(later.identity(110), before);
    EXPECT_TRUE(later.matches(*before)) << "the same process read as another";
}

TEST(ProcFsFixture, commandWithSpacesAndParenthesesIsParsedFromTheLastParenthesis) {
    const std::string commands[] = {"a b", "x) (y", ") ", "(", "evil) Z 1 1 1 0 -1", "", "a)b)c"};
    for (const auto& command : commands) {
        FixtureProc fixture;
        fixture.add({.pid = 200, .command = command, .state = 'R', .parent = 77});
        const ProcFs procfs(fixture.root());
        const auto snapshot = procfs.snapshot(200);
        ASSERT_TRUE(snapshot) << command;
        EXPECT_EQ(snapshot->command, command);
        EXPECT_EQ(snapshot->state, 'R') << command;
        EXPECT_EQ(snapshot->parent, 77) << command;
    }
}

TEST(ProcFsFixture, unreadableOrFinishedProcessesAreAbsent) {
    const auto good = statLine(300, "w", 'S', 1, 500);
    const auto goodStatus = statusText(300, 1000, 1000);
    struct Case {
        const char* name;
        std::string stat;
        std::string status;
    };
    const Case cases[] = {
        {"zombie", statLine(300, "w", 'Z', 1, 500), goodStatus},
        {"dead", statLine(300, "w", 'X', 1, 500), goodStatus},
        {"stat ends before the start time", "300 (w) S 1 4001 4002 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n", goodStatus},
        {"start time is not a number", "300 (w) S 1 4001 4002 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1x2 3\n", goodStatus},
        {"negative start time", "300 (w) S 1 4001 4002 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5 3\n", goodStatus},
        {"no closing parenthesis", "300 (w S 1 4001 4002 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 500 3\n", goodStatus},
        {"empty stat", "", goodStatus},
        {"stat names another pid", statLine(301, "w", 'S', 1, 500), goodStatus},
        {"status without Uid", good, "Name:\tw\nTgid:\t300\nPid:\t300\n"},
        {"status without Tgid", good, "Name:\tw\nPid:\t300\nUid:\t1\t1\t1\t1\n"},
        {"status with a short Uid line", good, "Tgid:\t300\nUid:\t1\t1\n"},
        {"a thread of process 299", good, statusText(299, 1000, 1000)},
    };
    for (const auto& c : cases) {
        FixtureProc fixture;
        fixture.write("300/stat", c.stat);
        fixture.write("300/status", c.status);
        fixture.write("300/cmdline", "w\0"s);
        const ProcFs procfs(fixture.root());
        EXPECT_FALSE(procfs.identity(300)) << c.name;
        EXPECT_FALSE(procfs.snapshot(300)) << c.name;
        EXPECT_FALSE(procfs.matches({300, kBootTime + 5, 0, 1000})) << c.name;
    }

    FixtureProc empty;
    const ProcFs procfs(empty.root());
    EXPECT_FALSE(procfs.identity(300)) << "no such directory";
    EXPECT_FALSE(procfs.identity(0));
    EXPECT_FALSE(procfs.identity(-1));
}

// Gone (absent for a probe) is told apart from unreadable (an inspection failure).
TEST(ProcFsFixture, goneMeansNoEntryZombieDeadOrAnotherProcesssThread) {
    struct Case {
        const char* name;
        std::string stat;
        std::string status;
        bool gone;
    };
    const Case cases[] = {
        {"living", statLine(300, "w", 'S', 1, 500), statusText(300, 1000, 1000), false},
        {"zombie", statLine(300, "w", 'Z', 1, 500), statusText(300, 1000, 1000), true},
        {"dead", statLine(300, "w", 'X', 1, 500), statusText(300, 1000, 1000), true},
        {"a thread of process 299", statLine(300, "w", 'S', 1, 500), statusText(299, 1000, 1000), true},
        {"garbled", "garbage", "garbage", false},
    };
    for (const auto& c : cases) {
        FixtureProc fixture;
        fixture.write("300/stat", c.stat);
        fixture.write("300/status", c.status);
        EXPECT_EQ(ProcFs(fixture.root()).isGone(300), c.gone) << c.name;
        // An entry that can be read says the same either way.
        EXPECT_EQ(ProcFs(fixture.root()).showsEndedProcess(300), c.gone) << c.name;
    }
    FixtureProc empty;
    EXPECT_TRUE(ProcFs(empty.root()).isGone(300)) << "no such directory";
    EXPECT_TRUE(ProcFs(empty.root()).isGone(0));
    // A missing entry may be a process that /proc hides: it does not show an ended one.
    EXPECT_FALSE(ProcFs(empty.root()).showsEndedProcess(300));
}

TEST(ProcFsFixture, withoutBootTimeNoIdentityIsGiven) {
    FixtureProc fixture;
    fixture.write("stat", "cpu  1 2 3 4\n");
    fixture.add({.pid = 400});
    const ProcFs procfs(fixture.root());
    EXPECT_EQ(procfs.bootTimeSeconds(), 0);
    EXPECT_FALSE(procfs.identity(400));
}

TEST(ProcFsFixture, snapshotReadsEveryField) {
    FixtureProc fixture;
    fixture.add({.pid = 500, .command = "node", .parent = 42, .uid = 1000, .effectiveUid = 0});
    fixture.link("500/exe", "/opt/Vessik Connector.app/Contents/Resources/runtime/node");
    fixture.link("500/cwd", "/home/someone/work dir");
    fixture.write("500/cmdline", "node\0\0connector/peer-main.mjs\0with space\0"s);

    const ProcFs procfs(fixture.root());
    const auto snapshot = procfs.snapshot(500);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->identity, procfs.identity(500));
    EXPECT_EQ(snapshot->effectiveUid, 0u);
    EXPECT_EQ(snapshot->parent, 42);
    EXPECT_EQ(snapshot->processGroup, 4001);
    EXPECT_EQ(snapshot->session, 4002);
    EXPECT_EQ(snapshot->terminalForegroundGroup, 4003);
    EXPECT_EQ(snapshot->state, 'S');
    EXPECT_EQ(snapshot->command, "node");
    EXPECT_EQ(snapshot->executable, "/opt/Vessik Connector.app/Contents/Resources/runtime/node");
    EXPECT_EQ(snapshot->workingDirectory, "/home/someone/work dir");
    EXPECT_EQ(snapshot->arguments, (std::vector<std::string>{"node", "", "connector/peer-main.mjs", "with space"}));
}

TEST(ProcFsFixture, commandLineSplitsAtNulWithOrWithoutTheFinalOne) {
    struct Case {
        std::string cmdline;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"a\0b\0"s, {"a", "b"}},
        {"a\0b"s, {"a", "b"}},
        {"retitled process name"s, {"retitled process name"}},
        {""s, {}},
        {"\0"s, {""}},
        {"a\0\0"s, {"a", ""}},
    };
    for (const auto& c : cases) {
        FixtureProc fixture;
        fixture.add({.pid = 600});
        fixture.write("600/cmdline", c.cmdline);
        const ProcFs procfs(fixture.root());
        const auto snapshot = procfs.snapshot(600);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->arguments, c.arguments) << testing::PrintToString(c.cmdline);
        EXPECT_FALSE(snapshot->executable) << "no exe link: denied or gone";
        EXPECT_FALSE(snapshot->workingDirectory);
    }
}

TEST(ProcFsFixture, snapshotWithoutCommandLineIsAbsent) {
    FixtureProc fixture;
    fixture.add({.pid = 650});
    std::filesystem::remove(fixture.path("650/cmdline"));
    EXPECT_FALSE(ProcFs(fixture.root()).snapshot(650));
}

TEST(ProcFsFixture, processesAreTheNumberedFolders) {
    FixtureProc fixture;
    fixture.add({.pid = 31});
    fixture.add({.pid = 7});
    fixture.add({.pid = 1200});
    fixture.write("net/tcp", "");
    fixture.link("self", "1200");
    fixture.write("12ab/stat", "");
    EXPECT_EQ(ProcFs(fixture.root()).processes(), (std::vector<pid_t>{7, 31, 1200}));
    EXPECT_TRUE(ProcFs(fixture.path("missing")).processes().empty());
}

TEST(ProcFsFixture, childrenComeFromEveryTaskListAndAreCheckedAgainstTheirParent) {
    FixtureProc fixture;
    fixture.add({.pid = 10});
    fixture.write("10/task/10/children", "11 12 16 ");
    fixture.write("10/task/13/children", "14");  // a second thread's child
    fixture.add({.pid = 11, .parent = 10});
    fixture.add({.pid = 12, .state = 'Z', .parent = 10});
    fixture.add({.pid = 14, .parent = 10});
    fixture.add({.pid = 16, .parent = 99});  // ended and its pid already reused
    EXPECT_EQ(ProcFs(fixture.root()).children(10), (std::vector<pid_t>{11, 14}));
}

TEST(ProcFsFixture, withoutTaskListsChildrenAreFoundByTheirParent) {
    FixtureProc fixture;
    fixture.add({.pid = 20});
    fixture.add({.pid = 21, .parent = 20});
    fixture.add({.pid = 22, .state = 'Z', .parent = 20});
    fixture.add({.pid = 23, .parent = 1});
    fixture.add({.pid = 24, .parent = 20});
    fixture.write("20/task/20/stat", statLine(20, "w", 'S', 1, 1));  // no children file
    const ProcFs procfs(fixture.root());
    EXPECT_EQ(procfs.children(20), (std::vector<pid_t>{21, 24}));
    EXPECT_TRUE(procfs.children(23).empty());
}

TEST(ProcFsFixture, openFilesNameTheirTargetsAndHolders) {
    FixtureProc fixture;
    fixture.add({.pid = 40});
    fixture.add({.pid = 41});
    fixture.write("held.lock", "");
    fixture.link("40/fd/0", "/dev/null");
    fixture.link("40/fd/3", "socket:[4242]");
    fixture.link("40/fd/7", fixture.path("held.lock"));
    fixture.write("40/fd/info", "");
    fixture.link("41/fd/5", "socket:[42420]");

    const ProcFs procfs(fixture.root());
    const auto files = procfs.readOpenFiles(40);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    struct stat held{};
    struct stat null{};
    ASSERT_EQ(::stat(fixture.path("held.lock").c_str(), &held), 0);
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    EXPECT_EQ((*files)[0].fd, 0);
    EXPECT_EQ((*files)[0].target, "/dev/null");
    EXPECT_EQ((*files)[0].inode, null.st_ino);
    EXPECT_EQ((*files)[1].fd, 3);
    EXPECT_EQ((*files)[1].target, "socket:[4242]");
    EXPECT_FALSE((*files)[1].device);
    EXPECT_EQ((*files)[2].fd, 7);
    EXPECT_EQ((*files)[2].device, held.st_dev);
    EXPECT_EQ((*files)[2].inode, held.st_ino);

    EXPECT_EQ(procfs.processesHoldingSocket(4242), (std::vector<pid_t>{40}));
    EXPECT_EQ(procfs.processesHoldingSocket(42420), (std::vector<pid_t>{41}));
    EXPECT_TRUE(procfs.processesHoldingSocket(424).empty());
    EXPECT_EQ(procfs.processesHoldingFile(held.st_dev, held.st_ino), (std::vector<pid_t>{40}));

    EXPECT_FALSE(procfs.readOpenFiles(41 + 1)) << "no descriptor list is not an empty one";
    EXPECT_TRUE(procfs.openFiles(41 + 1).empty());
}

TEST(ProcFsFixture, runningThreadIsSeenInAnyTask) {
    FixtureProc fixture;
    fixture.add({.pid = 50});
    fixture.write("50/task/50/stat", statLine(50, "w", 'S', 1, 1));
    fixture.write("50/task/51/stat", statLine(51, "w", 'R', 1, 1));
    fixture.add({.pid = 52});
    fixture.write("52/task/52/stat", statLine(52, "w", 'S', 1, 1));
    fixture.add({.pid = 53});
    const ProcFs procfs(fixture.root());
    EXPECT_EQ(procfs.hasRunningThread(50), true);
    EXPECT_EQ(procfs.hasRunningThread(52), false);
    EXPECT_EQ(procfs.hasRunningThread(53), std::nullopt);
}

const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcpRow(const std::string& local, const std::string& state, int uid, uint64_t inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ProcFsFixture, listeningSocketsComeFromBothTablesInKernelByteOrder) {
    // The kernel prints each 32-bit word of an address in host order; these rows are as a
    // little-endian machine writes them.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written for little-endian";
    FixtureProc fixture;
    fixture.write("net/tcp", std::string(kTcpHeader) + tcpRow("0100007F:1F90", "0A", 1000, 5001) +  // 127.0.0.1:8080
                                 tcpRow("00000000:0016", "0A", 0, 5002) +                           // 0.0.0.0:22
                                 tcpRow("0A01A8C0:FFFF", "0A", 7, 5006) +     // 192.168.1.10:65535
                                 tcpRow("0100007F:1F90", "01", 1000, 5003) +  // established
                                 tcpRow("0100007F:1F90", "06", 1000, 5004) +  // time wait
                                 tcpRow("0100007F:1F9", "0A", 1000, 5005) +   // short port
                                 "   7: garbage\n");
    fixture.write("net/tcp6", std::string(kTcp6Header) +
                                  tcpRow("00000000000000000000000000000000:01BB", "0A", 0, 6001) +     // [::]:443
                                  tcpRow("00000000000000000000000001000000:1F91", "0A", 1000, 6002) +  // [::1]:8081
                                  tcpRow("0000000000000000FFFF00000100007F:0050", "0A", 33, 6003) +
                                  tcpRow("000080FE000000000000000001000000:0051", "0A", 1, 6004) +  // fe80::1
                                  tcpRow("00000000000000000000000001000000:1F92", "01", 1000, 6005) +
                                  tcpRow("0100007F:1F90", "0A", 1000, 6006));  // a v4 address in the v6 table

    const std::vector<ListeningSocket> expected = {
        {5001, "127.0.0.1", 8080, false, 1000},  {5002, "0.0.0.0", 22, false, 0},
        {5006, "192.168.1.10", 65535, false, 7}, {6001, "::", 443, true, 0},
        {6002, "::1", 8081, true, 1000},         {6003, "::ffff:127.0.0.1", 80, true, 33},
        {6004, "fe80::1", 81, true, 1},
    };
    const ProcFs procfs(fixture.root());
    EXPECT_EQ(procfs.listeningTcpSockets(), expected);

    fixture.add({.pid = 70});
    fixture.write("70/net/tcp", std::string(kTcpHeader) + tcpRow("0100007F:0035", "0A", 5, 7001));
    EXPECT_EQ(procfs.listeningTcpSocketsOf(70), (std::vector<ListeningSocket>{{7001, "127.0.0.1", 53, false, 5}}))
        << "a process's own namespace, without IPv6";
}

TEST(ProcFsFixture, missingIpv4TableMeansSocketsCannotBeInspected) {
    FixtureProc fixture;
    fixture.add({.pid = 80});
    fixture.write("80/net/tcp6", std::string(kTcp6Header));
    const ProcFs procfs(fixture.root());
    EXPECT_FALSE(procfs.listeningTcpSocketsOf(80));
    EXPECT_FALSE(procfs.listeningTcpSocketsOf(81));
    EXPECT_TRUE(procfs.listeningTcpSockets().empty());
}

}  // namespace

bool operator==(const ListeningSocket& a, const ListeningSocket& b) {
    return a.inode == b.inode && a.address == b.address && a.port == b.port && a.ipv6 == b.ipv6 && a.uid == b.uid;
}

void PrintTo(const ListeningSocket& s, std::ostream* out) {
    *out << "{" << s.inode << " " << s.address << " " << s.port << (s.ipv6 ? " v6 " : " v4 ") << s.uid << "}";
}

}  // namespace vessik::proc
