// ProcFs on the live /proc, with children of this test as the processes to look at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::proc {
namespace {

using namespace std::chrono_literals;

using test::ProcessLaunch;
using test::SpawnedProcess;
using test::Stream;

// A child in a process group of its own, running `arguments` (argument zero included) in
// `directory`; the group is killed and the child reaped at the end unless the test reaped it.
ProcessLaunch childRunning(const std::vector<std::string>& arguments, const std::string& directory = "/") {
    ProcessLaunch launch;
    launch.argv = arguments;
    launch.directory = directory;
    launch.input = launch.output = launch.error = Stream::null;
    launch.ownProcessGroup = true;
    return launch;
}

ProcessLaunch sleeper() { return childRunning({"/bin/sleep", "30"}); }

template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

double secondsOf(const ProcessIdentity& identity) {
    return static_cast<double>(identity.startSeconds) + identity.startMicroseconds / 1e6;
}

double now() {
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

TEST(ProcFsSystem, ownIdentityIsStableAndOwnedByUs) {
    const ProcFs procfs;
    const auto first = procfs.identity(::getpid());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pid, ::getpid());
    EXPECT_EQ(first->uid, ::getuid());
    EXPECT_GE(first->startMicroseconds, 0);
    EXPECT_LT(first->startMicroseconds, 1000000);
    EXPECT_GE(first->startSeconds, procfs.bootTimeSeconds());
    EXPECT_LE(secondsOf(*first), now() + 1);
    EXPECT_EQ(procfs.identity(::getpid()), first);
    EXPECT_TRUE(procfs.matches(*first));
    EXPECT_EQ(procfs.hasRunningThread(::getpid()), true) << "this thread is running now";
}

TEST(ProcFsSystem, freshChildStartsNowAndIsAnotherIdentity) {
    const ProcFs procfs;
    const double before = now();
    SpawnedProcess child(sleeper());
    const auto identity = procfs.identity(child.pid());
    ASSERT_TRUE(identity);
    // The boot time has whole seconds only.
    EXPECT_NEAR(secondsOf(*identity), before, 2.0);
    EXPECT_NE(identity, procfs.identity(::getpid()));
    EXPECT_TRUE(eventually([&] { return procfs.hasRunningThread(child.pid()) == false; }));
}

TEST(ProcFsSystem, childSnapshotShowsCommandLineExecutableAndDirectory) {
    test::TempDir directory;
    const std::vector<std::string> arguments = {"/bin/sh", "-c", "sleep 30; :", "zero (0)", "", "x y"};
    SpawnedProcess child(childRunning(arguments, directory.path()));
    const ProcFs procfs;

    std::optional<ProcessSnapshot> snapshot;
    ASSERT_TRUE(eventually([&] {
        snapshot = procfs.snapshot(child.pid());
        return snapshot && snapshot->arguments == arguments;
    })) << "the child did not start the shell";
    EXPECT_EQ(snapshot->identity, procfs.identity(child.pid()));
    EXPECT_EQ(snapshot->parent, ::getpid());
    EXPECT_EQ(snapshot->effectiveUid, ::geteuid());
    EXPECT_EQ(snapshot->processGroup, child.pid());
    EXPECT_EQ(snapshot->session, ::getsid(0));
    EXPECT_EQ(snapshot->command, "sh");
    EXPECT_EQ(snapshot->executable, realPath("/bin/sh"));
    EXPECT_EQ(snapshot->workingDirectory, realPath(directory.path()));

    // The shell's own child shows up under it, and both under the right parents.
    std::vector<pid_t> grandchildren;
    ASSERT_TRUE(eventually([&] {
        grandchildren = procfs.children(child.pid());
        return grandchildren.size() == 1;
    }));
    const auto sleeper = procfs.snapshot(grandchildren[0]);
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(eventually([&] {
        const auto current = procfs.snapshot(grandchildren[0]);
        return current && current->arguments == std::vector<std::string>{"sleep", "30"};
    }));
    const auto ours = procfs.children(::getpid());
    EXPECT_NE(std::find(ours.begin(), ours.end(), child.pid()), ours.end());
    EXPECT_EQ(std::find(ours.begin(), ours.end(), grandchildren[0]), ours.end());
}

TEST(ProcFsSystem, zombieChildIsAbsent) {
    auto launch = childRunning({"/bin/sh", "-c", "read -r line; exit 7"});
    launch.input = Stream::pipe;
    SpawnedProcess child(launch);
    const pid_t pid = child.pid();
    const ProcFs procfs;
    const auto identity = procfs.identity(pid);
    ASSERT_TRUE(identity);

    child.closeInput();  // the child reads end of file and exits
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(pid, 0), 0) << "not reaped yet";

    EXPECT_FALSE(procfs.identity(pid));
    EXPECT_FALSE(procfs.snapshot(pid));
    EXPECT_FALSE(procfs.matches(*identity));
    const auto children = procfs.children(::getpid());
    EXPECT_EQ(std::find(children.begin(), children.end(), pid), children.end());
    EXPECT_EQ(signalProcess(procfs, *identity, SIGTERM), ESRCH);

    EXPECT_EQ(child.wait(), 7);
    EXPECT_EQ(signalProcess(procfs, *identity, SIGTERM), ESRCH) << "reaped";
}

struct LoopbackCase {
    int family;
    const char* address;
};

void PrintTo(const LoopbackCase& where, std::ostream* out) { *out << where.address; }

class ListeningSocketTest : public testing::TestWithParam<LoopbackCase> {};

// A TCP socket bound to the loopback address on a port the kernel picks; -1 if the family is missing.
UniqueFd boundSocket(const LoopbackCase& where, uint16_t& port) {
    UniqueFd fd(::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (where.family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        ::inet_pton(AF_INET, where.address, &address->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, where.address, &address->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return UniqueFd();
    length = sizeof storage;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(where.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

uint64_t inodeOf(int fd) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST_P(ListeningSocketTest, isFoundWithItsAddressPortAndHolder) {
    uint16_t port = 0;
    UniqueFd listener = boundSocket(GetParam(), port);
    if (!listener) GTEST_SKIP() << GetParam().address << " is not available here";
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    uint16_t quietPort = 0;
    UniqueFd quiet = boundSocket(GetParam(), quietPort);  // bound, never listening
    ASSERT_TRUE(quiet);
    const uint64_t inode = inodeOf(listener.get());
    const uint64_t quietInode = inodeOf(quiet.get());

    const ProcFs procfs;
    const bool ipv6 = GetParam().family == AF_INET6;
    for (const auto& sockets : {procfs.listeningTcpSockets(), procfs.listeningTcpSocketsOf(::getpid()).value()}) {
        const auto found =
            std::find_if(sockets.begin(), sockets.end(), [&](const ListeningSocket& s) { return s.inode == inode; });
        ASSERT_NE(found, sockets.end());
        EXPECT_EQ(found->address, GetParam().address);
        EXPECT_EQ(found->port, port);
        EXPECT_EQ(found->ipv6, ipv6);
        EXPECT_EQ(found->uid, ::geteuid());
        EXPECT_TRUE(std::none_of(sockets.begin(), sockets.end(),
                                 [&](const ListeningSocket& s) { return s.inode == quietInode; }));
    }

    EXPECT_EQ(procfs.processesHoldingSocket(inode), std::vector<pid_t>{::getpid()});
    const auto files = procfs.openFiles(::getpid());
    const auto held =
        std::find_if(files.begin(), files.end(), [&](const OpenFile& file) { return file.fd == listener.get(); });
    ASSERT_NE(held, files.end());
    EXPECT_EQ(held->target, "socket:[" + std::to_string(inode) + "]");
    EXPECT_EQ(held->inode, inode);

    listener.reset();
    EXPECT_TRUE(procfs.processesHoldingSocket(inode).empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, ListeningSocketTest,
                         testing::Values(LoopbackCase{AF_INET, "127.0.0.1"}, LoopbackCase{AF_INET6, "::1"}),
                         [](const auto& param) { return param.param.family == AF_INET ? "ipv4" : "ipv6"; });

TEST(ProcFsSystem, fileHeldOpenByChildIsFound) {
    test::TempDir directory;
    const std::string path = directory.write("runtime.lock", "");
    struct stat file{};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);

    UniqueFd inherited(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(inherited);
    auto holding = sleeper();
    holding.keepOpen = {inherited.get()};
    SpawnedProcess holder(holding);
    inherited.reset();
    SpawnedProcess other(sleeper());

    const ProcFs procfs;
    EXPECT_EQ(procfs.processesHoldingFile(file.st_dev, file.st_ino), (std::vector<pid_t>{holder.pid()}));
    const auto files = procfs.openFiles(holder.pid());
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const OpenFile& f) {
        return f.target == path && f.device == file.st_dev && f.inode == file.st_ino;
    }));
}

TEST(ProcFsSystem, signalReachesOnlyTheNamedIdentity) {
    const ProcFs procfs;
    SpawnedProcess child(sleeper());
    const auto identity = procfs.identity(child.pid());
    ASSERT_TRUE(identity);

    auto stale = *identity;
    stale.startSeconds -= 1;
    EXPECT_EQ(signalProcess(procfs, stale, SIGTERM), ESRCH);
    stale = *identity;
    stale.startMicroseconds = (stale.startMicroseconds + 10000) % 1000000;
    EXPECT_EQ(signalProcess(procfs, stale, SIGTERM), ESRCH);
    stale = *identity;
    stale.uid += 1;
    EXPECT_EQ(signalProcess(procfs, stale, SIGTERM), ESRCH);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child.poll()) << "a stale identity must not be signalled";

    EXPECT_EQ(signalProcess(procfs, *identity, SIGTERM), 0);
    child.wait();
    EXPECT_EQ(child.termSignal(), SIGTERM);
    EXPECT_EQ(signalProcess(procfs, *identity, SIGTERM), ESRCH);
}

}  // namespace
}  // namespace vessik::proc
