// The host's upgrade road with the real handoffscope: an older stand-in runtime from a copy of
// the bundle holds the lock; the supervisor of the current bundle runs the upgrade check, which
// stops the old runtime through handoffscope (handing its verified jobs over) and starts its own,
// or keeps it while one of its terminals runs a task.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Environment.h"
#include "platform/bundle/MainBundle.h"
#include "platform/proc/ProcFs.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/ConnectorStatusFile.h"
#include "supervision/DesktopObservation.h"
#include "supervision/SupervisorFixture.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs two real supervisors, one after the other, on the same state folder, home and port. SetUp
// copies the bundle and lowers the copy's version; startOld launches that copy, and tests then
// give it a job or a terminal by placing request files in the state folder. A second
// ConnectorRuntime on the untouched bundle must replace the old runtime, refuse, or ask for
// confirmation. The outcome is read from its notice, from the process table and from runtime.log.
// Process ids gathered on the way are kept in the fixture, because TearDown has to end processes
// that outlive their supervisor.
constexpr const char* kBundle = VESSIK_BUNDLE_DIR;
constexpr const char* kJobId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// `home` keeps the terminals' shells off the machine user's start-up files.
ConnectorRuntime::Environment environmentOf(const std::string& bundlePath, int port, const std::string& home) {
    // The bundle decides which runtime and build this environment stands for. Called with the copy
    // it gives the old side, called with kBundle the current one; port and home are the same for
    // both.
    auto env = ConnectorRuntime::standardEnvironment();
    const auto bundle = MainBundle::fromExecutable(bundlePath + "/Contents/MacOS/Vessik Connector");
    // The lambda holds its own copy of the bundle, as it is called long after this function has
    // returned. A bundle that could not be read yields no folder instead of a dereferenced empty
    // optional.
    env.resourceFolder = [bundle] { return bundle ? bundle->resourceFolder() : std::nullopt; };
    env.scripts.build = bundle ? bundle->infoString("CFBundleVersion") : std::nullopt;
    auto base = currentEnvironment();
    // The port is given twice, as an environment entry and as listenPort below, and the two must
    // agree.
    setEnvironmentEntry(base, "VESSIK_PEER_LISTEN_PORT", std::to_string(port));
    setEnvironmentEntry(base, "HOME", home);
    env.scripts.environment = base;
    env.scripts.listenPort = std::to_string(port);
    // A path that does not exist keeps the test from reaching the machine's real service manager.
    env.systemctl = "/nonexistent/systemctl";
    return env;
}

std::optional<ConnectorDesktopStatus> currentStatus(const std::string& state) {
    return DesktopObservation::read(state, std::chrono::system_clock::now()).status;
}

class RuntimeUpgradeEndToEnd : public ::testing::Test {
protected:
    // The copy has to be altered before anything starts from it. Symbolic links are copied as
    // links, so the copy keeps the bundle's layout.
    void SetUp() override {
        test::ensureApplication();
        // A copy of the bundle whose runtime publishes an older version.
        old = home.path() + "/Old Connector.app";
        fs::copy(kBundle, old, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The module is replaced as a whole, so it must go on exporting signalHost beside the
        // older runtimeVersion.
        std::ofstream(old + "/Contents/Resources/runtime/connector/peer-build-config.mjs", std::ios::trunc)
            << "export const signalHost = \"signal.vessik.invalid\";\nexport const runtimeVersion = \"0.0.1-old\";\n";
        ::chmod(home.path().c_str(), 0700);
        fs::create_directories(workspace);
        ::chmod(workspace.c_str(), 0700);
    }

    // Runs after a failed assertion too, so each id is tested before use: kill with pid 0 would
    // signal the test's own process group. Where an identity was recorded it must still match,
    // since the system may have given the number to another process.
    void TearDown() override {
        for (const pid_t pid : {oldPid, newPid}) {
            if (pid > 0) ::kill(pid, SIGTERM);
        }
        // The launched runtime is detached from the supervisor; solotoken passes this on to it.
        if (newOwner && proc::ProcFs().matches(*newOwner)) ::kill(newOwner->pid, SIGTERM);
        for (const auto& process : terminal) {
            if (proc::ProcFs().matches(process)) ::kill(process.pid, SIGKILL);
        }
        if (runner > 0) {
            // The tasks are looked up while the runner still lives. Once it is dead its children
            // get another parent and could not be found through it.
            for (const pid_t task : proc::ProcFs().children(runner)) ::kill(task, SIGKILL);
            ::kill(runner, SIGKILL);
        }
    }

    // Starts the old runtime and leaves it running without a supervisor.
    void startOld() {
        // The supervisor is local, so it is destroyed when this helper returns, while the runtime
        // it launched must live on.
        ConnectorRuntime first(environmentOf(old, port, home.path()));
        first.start(state, false);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const auto status = currentStatus(state);
                // The pid is stored inside the poll, so TearDown can stop the runtime even if a
                // later step of the test fails.
                if (status) oldPid = status->pid;
                return status.has_value();
            },
            30s))
            << first.message();
    }

    // Places a job request for the old runtime and waits for its runner. The code is pasted into a
    // JSON string unescaped, so callers pass "\\n": the file then holds a backslash and an n,
    // which JSON reads as a newline.
    void requestJob(const std::string& code) {
        const std::string jobDirectory = state + "/computer-jobs-v1/" + kJobId;
        fs::create_directories(jobDirectory);
        ::chmod(jobDirectory.c_str(), 0700);
        const std::string request = R"({"protocol":"vessik.computer-job.v1","jobId":")" + std::string(kJobId) +
                                    R"(","hostDeviceId":"host-1","appDeviceId":"app-1","workspace":")" + workspace +
                                    R"(","language":"shell","fingerprint":"f1","code":")" + code + R"("})";
        // Written under a temporary name, made private, then renamed. The rename is atomic, so the
        // runtime cannot meet request.json half written or with wider permissions.
        std::ofstream(jobDirectory + "/request.json.tmp") << request;
        ::chmod((jobDirectory + "/request.json.tmp").c_str(), 0600);
        fs::rename(jobDirectory + "/request.json.tmp", jobDirectory + "/request.json");
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const pid_t child : proc::ProcFs().children(oldPid)) {
                    // The runner is recognised by its shape: a child of the old runtime that
                    // itself has exactly one child, the task. Before the task has started nothing
                    // matches and the poll goes on.
                    if (proc::ProcFs().children(child).size() == 1) runner = child;
                }
                return runner > 0;
            },
            15s));
    }

    // Waits until the supervisor launched its own runtime, and remembers it for the clean-up.
    bool launched(const ConnectorRuntime& current) {
        if (!test::waitUntil([&] { return current.childPid().has_value(); }, 60s)) return false;
        // The identity, not just the pid, is kept so that TearDown can tell this process from a
        // later one with the same number.
        newOwner = proc::ProcFs().identity(*current.childPid());
        return true;
    }

    // Has the old runtime open a terminal session that is typed `command` first; remembers the
    // bridge, its shell and the process of the command (named `program`), if any.
    void openTerminal(const std::string& command, const std::string& program = "") {
        const std::string folder = state + "/terminal-sessions-v1";
        std::ofstream(folder + "/session-1.tmp") << command;
        ::chmod((folder + "/session-1.tmp").c_str(), 0600);
        fs::rename(folder + "/session-1.tmp", folder + "/session-1");
        const proc::ProcFs procfs;
        const auto found = [&] {
            for (const pid_t child : procfs.children(oldPid)) {
                const auto bridge = procfs.snapshot(child);
                // The old runtime may have other children, or one may vanish between listing and
                // snapshot; both are skipped and the search goes on.
                if (!bridge || !bridge->executable || !bridge->executable->ends_with("/connector/native/ttyshuttle"))
                    continue;
                const auto shells = procfs.children(child);
                const auto shell = shells.size() == 1 ? procfs.snapshot(shells.front()) : std::nullopt;
                if (!shell) return false;
                // Assigned anew on each poll, so entries from an earlier, incomplete attempt do
                // not pile up.
                terminal = {bridge->identity, shell->identity};
                if (program.empty()) return true;
                for (const pid_t task : procfs.children(shell->identity.pid)) {
                    const auto snapshot = procfs.snapshot(task);
                    if (snapshot && snapshot->command == program) terminal.push_back(snapshot->identity);
                }
                // Exactly one matching task is required: with none the size is 2, with two it is
                // 4, and both mean another poll.
                return terminal.size() == 3;
            }
            return false;
        };
        ASSERT_TRUE(test::waitUntil(found, 15s))
            << test::readFile(ConnectorStatusFile::folderPath(state) + "/runtime.log");
    }

    // The shell waits at its prompt: no child and the terminal its own, twice in a row.
    bool shellIdle() const {
        const auto idleNow = [this] {
            // Index 1 is the shell, so openTerminal must have succeeded first; at() throws if the
            // list is empty.
            const auto shell = proc::ProcFs().snapshot(terminal.at(1).pid);
            return shell && proc::ProcFs().children(shell->identity.pid).empty() &&
                   shell->processGroup == shell->terminalForegroundGroup;
        };
        if (!idleNow()) return false;
        // One look could fall between two commands of the shell, when it briefly has no child. A
        // second look 300 ms later must agree.
        std::this_thread::sleep_for(300ms);
        return idleNow();
    }

    std::string taskFile() const { return workspace + "/dorvo/jobs/" + kJobId + "/task.sh"; }

    // Declared before state and workspace, whose initialisers use its path. Members are destroyed
    // in reverse order, so the folder also goes last.
    test::TempDir home;
    std::string old;
    std::string state = home.path() + "/.vessik";
    std::string workspace = home.path() + "/workspace";
    int port = test::freeTcpPort();
    // Zero means "not known yet" for all the pids here, and TearDown skips them in that case.
    pid_t oldPid = 0;
    pid_t newPid = 0;
    std::optional<proc::ProcessIdentity> newOwner;
    pid_t runner = 0;
    std::vector<proc::ProcessIdentity> terminal;  // bridge, shell and the task typed into it
};

TEST_F(RuntimeUpgradeEndToEnd, stopsAnIdleOlderRuntimeAndStartsTheBundledOne) {
    startOld();
    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    ASSERT_TRUE(launched(current)) << current.message() << " / " << current.upgradeNotice().value_or("");
    // The notice says that the old background runtime exited normally and that pairing and cache
    // are kept. The job test below expects a different text for a handover.
    EXPECT_EQ(current.upgradeNotice(), "旧后台已正常退出，正在启动新版；配对与缓存保留。");
    EXPECT_TRUE(proc::ProcFs().isGone(oldPid));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto status = currentStatus(state);
            // The status file can still name the old runtime for a while, so a status counts only
            // once its pid differs from oldPid.
            if (status && status->pid != oldPid) newPid = status->pid;
            return newPid > 0;
        },
        30s));
}

TEST_F(RuntimeUpgradeEndToEnd, verifiedJobSurvivesTheUpgradeAndIsAdopted) {
    startOld();
    requestJob("while :; do sleep 1; done\\n");
    // Taken before the upgrade, so the later match proves that the very same process survived and
    // not a new one under a reused number.
    const auto runnerIdentity = proc::ProcFs().identity(runner);
    ASSERT_TRUE(runnerIdentity.has_value());

    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    ASSERT_TRUE(launched(current)) << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_EQ(current.upgradeNotice(), "旧后台已正常交接，正在启动新版；原任务继续运行。");
    EXPECT_TRUE(proc::ProcFs().isGone(oldPid));
    EXPECT_TRUE(proc::ProcFs().matches(*runnerIdentity));
    const std::string log = ConnectorStatusFile::folderPath(state) + "/runtime.log";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            // Survival alone does not show that the new runtime knows the job; the log line with
            // the job's id does.
            return test::readFile(log).find(std::string("computer job ") + kJobId + " adopted") != std::string::npos;
        },
        30s))
        << test::readFile(log);
}

TEST_F(RuntimeUpgradeEndToEnd, jobThatFailsVerificationKeepsTheOldRuntime) {
    startOld();
    requestJob("while :; do sleep 1; done\\n");
    // The task file no longer holds the request's code: the job cannot be handed over.
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(taskFile()); }, 10s));
    // Append mode creates a missing file, so without the wait above this edit could come before
    // the request's code is written.
    std::ofstream(taskFile(), std::ios::app) << "# edited\n";

    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    const std::string refused = "任务续接尚未通过核验，已保留原后台；可导出诊断日志。";
    // start returns before the check has finished, so the refusal is polled for. The asserts below
    // would pass too early without it, as there is no child at first either.
    EXPECT_TRUE(test::waitUntil([&] { return current.upgradeNotice() == refused; }, 60s))
        << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_FALSE(current.childPid().has_value());
    EXPECT_FALSE(proc::ProcFs().isGone(oldPid));
    EXPECT_FALSE(proc::ProcFs().isGone(runner));
}

TEST_F(RuntimeUpgradeEndToEnd, terminalTaskKeepsTheOldRuntimeUntilItEnds) {
    startOld();
    openTerminal("sleep 600\n", "sleep");
    // An ASSERT inside openTerminal leaves just that helper, and the test body would go on. The
    // size is therefore asserted here before terminal[2] is used.
    ASSERT_EQ(terminal.size(), 3u);

    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    ASSERT_TRUE(test::waitUntil([&] { return current.upgradeNeedsConfirmation(); }, 60s))
        << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_EQ(
        current.upgradeNotice(),
        "旧后台的终端曾接收输入，无法自动确认任务已结束。旧后台继续运行；确认任务完成后可直接更新，不需重启电脑。");
    EXPECT_FALSE(current.childPid().has_value());
    EXPECT_FALSE(proc::ProcFs().isGone(oldPid));
    // Asking for confirmation must not touch anything: bridge, shell and task are all still the
    // same processes.
    for (const auto& process : terminal) EXPECT_TRUE(proc::ProcFs().matches(process));

    // The task ends by itself; the shell waits at its prompt and the road goes on.
    ::kill(terminal[2].pid, SIGKILL);
    // The shell needs a moment to collect the killed task and take its terminal back; starting
    // again earlier could find it still busy.
    ASSERT_TRUE(test::waitUntil([&] { return shellIdle(); }, 10s));
    // The same supervisor is started a second time, so an unanswered question must not block a new
    // check.
    current.start(state, false);
    ASSERT_TRUE(launched(current)) << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_EQ(current.upgradeNotice(), "旧后台已正常退出，正在启动新版；配对与缓存保留。");
    EXPECT_TRUE(proc::ProcFs().isGone(oldPid));
    // The terminal went with the runtime that held it.
    EXPECT_TRUE(test::waitUntil([&] { return !proc::ProcFs().matches(terminal[0]); }, 10s));
}

TEST_F(RuntimeUpgradeEndToEnd, confirmedUpgradeEndsTheTerminalTaskWithTheOldRuntime) {
    startOld();
    openTerminal("sleep 600\n", "sleep");
    ASSERT_EQ(terminal.size(), 3u);

    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    ASSERT_TRUE(test::waitUntil([&] { return current.upgradeNeedsConfirmation(); }, 60s))
        << current.message() << " / " << current.upgradeNotice().value_or("");
    // Confirmation is given only after the question has been raised. This time nothing ended the
    // sleep beforehand, so the upgrade itself must end it along with its shell and bridge.
    current.confirmUpgrade();
    ASSERT_TRUE(launched(current)) << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_EQ(current.upgradeNotice(), "旧后台已正常退出，正在启动新版；配对与缓存保留。");
    EXPECT_TRUE(proc::ProcFs().isGone(oldPid));
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return std::none_of(terminal.begin(), terminal.end(),
                                [](const auto& process) { return proc::ProcFs().matches(process); });
        },
        10s));
}

TEST_F(RuntimeUpgradeEndToEnd, idleTerminalDoesNotHoldTheUpgrade) {
    startOld();
    openTerminal("");
    ASSERT_EQ(terminal.size(), 2u);
    // The shell may run commands of its own while starting up, and the check should meet it at its
    // prompt.
    ASSERT_TRUE(test::waitUntil([&] { return shellIdle(); }, 10s));

    ConnectorRuntime current(environmentOf(kBundle, port, home.path()));
    current.start(state, false);
    ASSERT_TRUE(launched(current)) << current.message() << " / " << current.upgradeNotice().value_or("");
    EXPECT_FALSE(current.upgradeNeedsConfirmation());
    EXPECT_TRUE(proc::ProcFs().isGone(oldPid));
}

TEST_F(RuntimeUpgradeEndToEnd, killedRuntimeTakesItsTerminalWithIt) {
    startOld();
    openTerminal("sleep 600\n", "sleep");
    ASSERT_EQ(terminal.size(), 3u);
    ::kill(oldPid, SIGKILL);
    // SIGKILL cannot be caught, so the old runtime has no chance to clean up. Bridge, shell and
    // task must end without its help, and no new supervisor takes part.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return std::none_of(terminal.begin(), terminal.end(),
                                [](const auto& process) { return proc::ProcFs().matches(process); });
        },
        10s));
}

TEST_F(RuntimeUpgradeEndToEnd, terminalRequestsThatAreNotPrivateFilesOpenNothing) {
    startOld();
    const std::string folder = state + "/terminal-sessions-v1";
    // Three requests that must be refused: a regular file others can read (0644), a link to a file
    // that is itself private, and a directory. The link shows that the entry counts and not what
    // it points to.
    std::ofstream(folder + "/loose") << "sleep 600\n";
    ::chmod((folder + "/loose").c_str(), 0644);
    const std::string target = home.path() + "/elsewhere";
    std::ofstream(target) << "sleep 600\n";
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, folder + "/linked");
    fs::create_directory(folder + "/folder");

    // A proper request comes last; its success shows that the refused entries did not stop the
    // runtime from serving the folder.
    openTerminal("");
    const std::string log = ConnectorStatusFile::folderPath(state) + "/runtime.log";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const std::string text = test::readFile(log);
            return text.find("TERMINAL_SESSION_REQUEST_REFUSED loose") != std::string::npos &&
                   text.find("TERMINAL_SESSION_REQUEST_REFUSED linked") != std::string::npos &&
                   text.find("TERMINAL_SESSION_REQUEST_REFUSED folder") != std::string::npos;
        },
        10s))
        << test::readFile(log);
    // symlink_status looks at the entry itself. A plain exists would follow the link to its
    // target, which must remain and is checked on its own.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/loose")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/linked")));
    EXPECT_TRUE(fs::exists(target));
    // One session, from the one private request; the runtime carries on.
    const proc::ProcFs procfs;
    const auto bridges = procfs.children(oldPid);
    EXPECT_EQ(std::count_if(bridges.begin(), bridges.end(),
                            [&](pid_t pid) {
                                // A process that vanished since the listing yields an empty
                                // snapshot without an executable, and is not counted.
                                const auto exe = procfs.snapshot(pid).value_or(proc::ProcessSnapshot{}).executable;
                                return exe && exe->ends_with("/ttyshuttle");
                            }),
              1);
    EXPECT_FALSE(procfs.isGone(oldPid));
    EXPECT_EQ(test::readFile(log).find("PEER_RUNTIME_FAILED"), std::string::npos);
}

}  // namespace
}  // namespace vessik
