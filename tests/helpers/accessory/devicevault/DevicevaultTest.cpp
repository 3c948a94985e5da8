// devicevault as a built program against a real gnome-keyring on a private bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileLock.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "platform/keychain/KeyringDaemon.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kService = "com.tesmor.vessik.halk-connector-device.v2";
constexpr const char* kFailure = "HALK_PROTECTED_STORAGE_UNAVAILABLE\n";
constexpr uid_t kNobody = 65534;

struct Answer {
    int status = -1;
    std::string out;
    std::string err;
};

std::string account(char digit = '0') { return std::string(64, digit); }

std::string readRequest(const std::string& who) { return json::dump(Json{{"operation", "read"}, {"account", who}}); }

std::string casRequest(const std::string& who, const Json& expected, const Json& next) {
    return json::dump(Json{{"operation", "cas"}, {"account", who}, {"expectedRevision", expected}, {"next", next}});
}

Json record(const Json& revision, const std::string& value) { return Json{{"revision", revision}, {"value", value}}; }

class DeviceVault : public ::testing::Test {
protected:
    std::unique_ptr<SpawnedProcess> start(const std::string& input, std::vector<std::string> arguments) {
        std::vector<std::string> argv{builtProgram("devicevault")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto process = std::make_unique<SpawnedProcess>(ProcessLaunch{
            .argv = argv,
            .environment = m_keyring.environment(),
        });
        process->send(input);
        process->closeInput();
        return process;
    }

    Answer run(const std::string& input, std::vector<std::string> arguments) {
        auto process = start(input, std::move(arguments));
        EXPECT_TRUE(process->finish(30s)) << "devicevault did not end";
        return {process->exitStatus(), process->out(), process->err()};
    }
    Answer run(const std::string& input) { return run(input, {m_lock}); }

    void expectFailure(const Answer& answer, const std::string& what) {
        EXPECT_EQ(answer.status, 2) << what;
        EXPECT_EQ(answer.out, "") << what;
        EXPECT_EQ(answer.err, kFailure) << what;
    }
    void expectReply(const Answer& answer, const std::string& reply, const std::string& what) {
        EXPECT_EQ(answer.status, 0) << what;
        EXPECT_EQ(answer.out, reply) << what;
        EXPECT_EQ(answer.err, "") << what;
    }

    std::vector<std::string> stored(const std::string& who) {
        return m_keyring.secrets({{"service", kService}, {"account", who}});
    }

    KeyringDaemon m_keyring;
    TempDir m_dir;
    std::string m_lock = m_dir.file("device.lock");
};

TEST_F(DeviceVault, compareAndSetCreatesThenAdvancesByOne) {
    expectReply(run(readRequest(account())), R"({"record":null})", "unknown account");
    expectReply(run(casRequest(account(), 0, record(1, "a/b"))), R"({"stored":true})", "create");
    expectReply(run(casRequest(account(), 0, record(1, "a/b"))), R"({"stored":false})", "create again");
    // The reply's writer puts a backslash before "/".
    expectReply(run(readRequest(account())), R"({"record":{"revision":1,"value":"a\/b"}})", "read back");
    expectReply(run(casRequest(account(), 1.0, record(2, "two"))), R"({"stored":true})", "1.0 counts as 1");
    expectReply(run(casRequest(account(), 1, record(2, "stale"))), R"({"stored":false})", "stale revision");
    expectReply(run(readRequest(account())), R"({"record":{"revision":2,"value":"two"}})", "second record");
    expectReply(run(casRequest(account('1'), 0.0, record(1.0, "x"))), R"({"stored":true})", "0.0 counts as 0");

    EXPECT_EQ(stored(account()).size(), 1u) << "updated in place, never a second item";
    EXPECT_EQ(json::parse(stored(account()).at(0)), record(2, "two"));
    struct stat status{};
    ASSERT_EQ(::stat(m_lock.c_str(), &status), 0) << "a missing lock file is created";
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DeviceVault, revisionsReachTheLargestExactInteger) {
    m_keyring.plant({{"service", kService}, {"account", account()}},
                    json::dump(record(9007199254740990LL, "near the top")));
    expectReply(run(casRequest(account(), 9007199254740990LL, record(9007199254740991LL, "top"))), R"({"stored":true})",
                "to 2^53 - 1");
    expectReply(run(readRequest(account())), R"({"record":{"revision":9007199254740991,"value":"top"}})", "read");
    expectFailure(run(casRequest(account(), 9007199254740991LL, record(9007199254740992LL, "over"))),
                  "beyond 2^53 - 1");
}

TEST_F(DeviceVault, refusesBadCompareAndSetRequestsWithoutWriting) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"next skips a revision", casRequest(account(), 1, record(3, "x"))},
        {"expected true", casRequest(account(), true, record(1, "x"))},
        {"expected 1.5", casRequest(account(), 1.5, record(2, "x"))},
        {"expected -1", casRequest(account(), -1, record(0, "x"))},
        {"expected 2^53", casRequest(account(), 9007199254740992LL, record(9007199254740993LL, "x"))},
        {"expected a string", casRequest(account(), "0", record(1, "x"))},
        {"next with an extra key", casRequest(account(), 0, Json{{"revision", 1}, {"value", "x"}, {"x", 1}})},
        {"next revision 0", casRequest(account(), -1, record(0, "x"))},
        {"next revision a Boolean", casRequest(account(), 0, record(true, "x"))},
        {"next value a number", casRequest(account(), 0, Json{{"revision", 1}, {"value", 5}})},
        {"next value of 1,048,577 bytes", casRequest(account(), 0, record(1, std::string(1048577, 'v')))},
        {"missing next", json::dump(Json{{"operation", "cas"}, {"account", account()}, {"expectedRevision", 0}})},
        {"extra key", json::dump(Json{{"operation", "cas"},
                                      {"account", account()},
                                      {"expectedRevision", 0},
                                      {"next", record(1, "x")},
                                      {"x", 1}})},
    };
    for (const auto& [what, request] : requests) expectFailure(run(request), what);
    EXPECT_TRUE(stored(account()).empty());

    // The largest value fits, in a request that stays within 2,097,152 bytes.
    const std::string largest(1048576, 'v');
    expectReply(run(casRequest(account(), 0, record(1, largest))), R"({"stored":true})", "1,048,576 bytes");
    EXPECT_EQ(stored(account()).at(0), json::dump(record(1, largest)));
}

TEST_F(DeviceVault, refusesBadRequestsAndCommandLines) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"upper-case account", readRequest(std::string(63, 'a') + "A")},
        {"63 characters", readRequest(std::string(63, 'a'))},
        {"65 characters", readRequest(std::string(65, 'a'))},
        {"not hexadecimal", readRequest(std::string(64, 'g'))},
        {"read with an extra key", json::dump(Json{{"operation", "read"}, {"account", account()}, {"x", "y"}})},
        {"unknown operation", json::dump(Json{{"operation", "write"}, {"account", account()}})},
        {"no operation", json::dump(Json{{"account", account()}})},
        {"not an object", "[]"},
        {"not JSON", "read"},
        {"over 2,097,152 bytes", readRequest(account()) + std::string(2097152, ' ')},
    };
    for (const auto& [what, request] : requests) expectFailure(run(request), what);
    expectFailure(run(readRequest(account()), {}), "no argument");
    expectFailure(run(readRequest(account()), {m_lock, m_lock}), "two arguments");
}

TEST_F(DeviceVault, refusesLockFilesItCannotTrust) {
    m_dir.write("open.lock", "", 0644);
    m_dir.write("target.lock", "", 0600);
    ASSERT_EQ(::symlink(m_dir.file("target.lock").c_str(), m_dir.file("link.lock").c_str()), 0);
    m_dir.write("linked.lock", "", 0600);
    ASSERT_EQ(::link(m_dir.file("linked.lock").c_str(), m_dir.file("second-name").c_str()), 0);
    ASSERT_EQ(::mkfifo(m_dir.file("fifo.lock").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(m_dir.file("folder.lock").c_str(), 0700), 0);
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"relative", "device.lock"},
        {"mode 0644", m_dir.file("open.lock")},
        {"symbolic link", m_dir.file("link.lock")},
        {"second hard link", m_dir.file("linked.lock")},
        {"a FIFO, without waiting for a reader", m_dir.file("fifo.lock")},
        {"a folder", m_dir.file("folder.lock")},
        {"in a missing folder", m_dir.file("absent/device.lock")},
        {"4,096 bytes", "/" + std::string(4095, 'l')},
    };
    for (const auto& [what, path] : paths) expectFailure(run(readRequest(account()), {path}), what);
    if (::geteuid() == 0) {
        const std::string foreign = m_dir.write("foreign.lock", "", 0600);
        ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
        expectFailure(run(readRequest(account()), {foreign}), "another user's file");
    }
    struct stat status{};
    ASSERT_EQ(::stat(m_dir.file("open.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "a refused file is never repaired";
}

TEST_F(DeviceVault, waitsForTheLockFileHolder) {
    UniqueFd holder(::open(m_lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(tryLockExclusive(holder.get()));
    auto waiting = start(casRequest(account(), 0, record(1, "after")), {m_lock});
    EXPECT_FALSE(waiting->runUntil([&] { return waiting->poll(); }, 1500ms)) << "ran while the lock was held";
    EXPECT_TRUE(stored(account()).empty());
    holder.reset();
    ASSERT_TRUE(waiting->finish(30s));
    expectReply({waiting->exitStatus(), waiting->out(), waiting->err()}, R"({"stored":true})", "after the release");
}

TEST_F(DeviceVault, overlappingRunsStoreExactlyOnce) {
    constexpr int kRuns = 8;
    const auto race = [&](const std::string& who, bool sharedLock) {
        std::vector<std::unique_ptr<SpawnedProcess>> runs;
        for (int i = 0; i < kRuns; ++i) {
            const std::string lock = sharedLock ? m_lock : m_dir.file("own-" + std::to_string(i) + ".lock");
            runs.push_back(start(casRequest(who, 0, record(1, "run " + std::to_string(i))), {lock}));
        }
        int stores = 0;
        for (auto& process : runs) {
            EXPECT_TRUE(process->finish(60s));
            EXPECT_EQ(process->exitStatus(), 0);
            EXPECT_EQ(process->err(), "");
            if (process->out() == R"({"stored":true})") {
                ++stores;
            } else {
                EXPECT_EQ(process->out(), R"({"stored":false})");
            }
        }
        EXPECT_EQ(stores, 1) << who;
        EXPECT_EQ(stored(who).size(), 1u) << who;
    };
    race(account('a'), true);
    // Runs that share no lock file are still kept apart by the store's own lock.
    race(account('b'), false);
}

TEST_F(DeviceVault, unreadableStoredRecordsFailAndStayUntouched) {
    const std::vector<std::string> planted = {
        "not JSON",
        R"({"revision":1})",
        R"({"revision":1,"value":"x","extra":true})",
        R"({"revision":0,"value":"x"})",
        R"({"revision":true,"value":"x"})",
        R"([1,"x"])",
    };
    for (std::size_t i = 0; i < planted.size(); ++i) {
        const std::string who = account(static_cast<char>('0' + i));
        m_keyring.plant({{"service", kService}, {"account", who}}, planted[i]);
        expectFailure(run(readRequest(who)), planted[i]);
        expectFailure(run(casRequest(who, 1, record(2, "over"))), planted[i]);
        EXPECT_EQ(stored(who), std::vector<std::string>{planted[i]});
    }
}

TEST_F(DeviceVault, duplicateItemsFailAndStayAsTheyAre) {
    m_keyring.plant({{"service", kService}, {"account", account()}}, json::dump(record(1, "first")));
    m_keyring.plant({{"service", kService}, {"account", account()}}, json::dump(record(1, "second")));
    expectFailure(run(readRequest(account())), "read");
    expectFailure(run(casRequest(account(), 1, record(2, "over"))), "cas");
    expectFailure(run(casRequest(account(), 0, record(1, "fresh"))), "cas from nothing");
    EXPECT_EQ(stored(account()).size(), 2u);
}

TEST_F(DeviceVault, lockedCollectionFailsWithoutPromptAndStaysLocked) {
    expectReply(run(casRequest(account(), 0, record(1, "kept"))), R"({"stored":true})", "before locking");
    m_keyring.lockDefault();
    const auto started = std::chrono::steady_clock::now();
    expectFailure(run(readRequest(account())), "read");
    expectFailure(run(casRequest(account(), 1, record(2, "x"))), "cas");
    expectFailure(run(casRequest(account('1'), 0, record(1, "x"))), "cas of a new account");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "nothing waits for a prompt";
    EXPECT_TRUE(m_keyring.defaultLocked());
}

TEST_F(DeviceVault, closedStandardOutputEndsInTheFailureAnswerNotASignal) {
    SpawnedProcess process(ProcessLaunch{
        .argv = {builtProgram("devicevault"), m_lock},
        .environment = m_keyring.environment(),
        .closedStdout = true,
    });
    process.send(readRequest(account()));
    process.closeInput();
    ASSERT_TRUE(process.finish(20s));
    EXPECT_EQ(process.termSignal(), 0);
    EXPECT_EQ(process.exitStatus(), 2);
    EXPECT_EQ(process.err(), kFailure);
    EXPECT_EQ(readFile(m_lock), "") << "the reply never lands in a file opened on the free descriptor";
}

TEST_F(DeviceVault, valueNeverReachesStandardError) {
    const std::string secretish = "device-secret-value-7f3a";
    const Answer stored = run(casRequest(account(), 0, record(1, secretish)));
    const Answer refused = run(casRequest(account(), 1, record(3, secretish)));
    const Answer read = run(readRequest(account()));
    for (const Answer& answer : {stored, refused, read}) EXPECT_EQ(answer.err.find(secretish), std::string::npos);
    EXPECT_EQ(refused.err, kFailure);
}

}  // namespace
}  // namespace vessik::test
