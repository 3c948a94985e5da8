/*
 * Runs installation sessions against signed test bundles, real child processes and real lock
 * files, then checks the outcome, the installed build and which processes survive. A test lays out
 * bundles in temporary folders, takes an Environment from the fixture and passes the session to
 * the prepare() helper, which turns the coroutine's result or exception into one int. The
 * environment's hooks feed back into the fixture: the process list is cut down to the pids in
 * m_ours, and waits are recorded in m_waits and shortened. A process must therefore be registered
 * before a session can see it. The last tests check the desktop entry's text without a session.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <QCoreApplication>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "platform/defaults/UserDefaults.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorInstallationSession.h"
#include "updates/DesktopEntry.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Failure = ConnectorInstallation::Failure;
// These two share one int with the Failure codes that outcomeOf() returns, so neither may equal
// one of those codes.
constexpr int kSucceeded = -1;
constexpr int kOtherError = -2;

// QCoro::waitFor and the timers need an application object for their event loop. Qt keeps
// references to argc and argv, so both are static, and the object is left alive until the process
// ends.
void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "installation_session_test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Awaits the task and flattens its three possible ends into one int that a test can compare.
// `value` is written on success alone and must stay valid until the returned task has finished.
QCoro::Task<int> outcomeOf(QCoro::Task<std::optional<std::string>> task, std::optional<std::string>* value) {
    try {
        *value = co_await task;
        co_return kSucceeded;
    } catch (const Failure& failure) {
        co_return failure.value();
    } catch (...) {
        // Any other exception type gets its own code, so it cannot pass for an expected Failure.
        co_return kOtherError;
    }
}

test::BundleSpec build(const std::string& version) {
    test::BundleSpec spec;
    spec.version = version;
    return spec;
}

// A copy of the application running from `bundle`; with `ignoresTerm` it was started with
// SIGTERM ignored, which the exec keeps.
std::unique_ptr<test::SpawnedProcess> runCopy(const std::string& bundle, bool ignoresTerm = false) {
    const std::string executable = bundle + "/" + test::kMainExecutable;
    test::ProcessLaunch launch;
    // With `sh -c`, the first argument after the script becomes $0, so the path reaches exec as
    // one quoted word although it contains a space. The exec keeps the shell's pid, so
    // process->pid() is the copy itself.
    launch.argv = ignoresTerm ? std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 60", executable}
                              : std::vector<std::string>{executable, "60"};
    launch.input = test::Stream::null;
    launch.output = test::Stream::null;
    launch.error = test::Stream::null;
    launch.killedWithTest = true;
    auto process = std::make_unique<test::SpawnedProcess>(launch);
    // Until the exec has happened the pid still runs another program, and a session would not
    // recognise it as a copy. EXPECT is used because a fatal assertion cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(test::waitUntilRunning(process->pid(), executable));
    return process;
}

// Copies in temporary folders: a downloaded one, a home folder with its "Applications", the
// support folder and the desktop entries in a data folder of the test's own. Running copies are
// the real ones, limited to the processes this test started: as root, the whole machine's
// would include other tests' copies.
class InstallationSessionTest : public ::testing::Test {
protected:
    // Leaves build 12 in Downloads and an empty home. "Applications" is not created here, so a
    // test starts with nothing installed unless it calls installCopy().
    void SetUp() override {
        ensureApplication();
        fs::create_directories(m_dir.file("Downloads"));
        fs::create_directories(m_dir.file("home"));
        m_source = test::makeBundle(m_dir.file("Downloads"), "Vessik Connector.app", build("12"));
    }

    std::string applications() const { return m_dir.file("home") + "/Applications"; }
    std::string installed() const { return applications() + "/Vessik Connector.app"; }
    std::string support() const { return m_dir.file("data/Vessik Connector"); }
    std::string entries() const { return m_dir.file("data/applications"); }
    // Puts a bundle straight into place without a session, so no defaults, lock or desktop entry
    // come with it.
    std::string installCopy(const test::BundleSpec& spec) {
        fs::create_directories(applications());
        return test::makeBundle(applications(), "Vessik Connector.app", spec);
    }

    // `running` is the bundle the session believes it was started from: m_source acts as a
    // downloaded copy, installed() as the installed one. The hooks hold `this` and &m_defaults, so
    // a session must not outlive the fixture.
    ConnectorInstallationSession::Environment environment(const std::string& running) {
        ConnectorInstallationSession::Environment env;
        env.home = m_dir.file("home");
        env.systemApplications = m_dir.file("no-system-applications");
        env.supportFolder = support();
        env.desktopEntries = entries();
        // Captured by value, since the argument may be a temporary such as the string installed()
        // returns.
        env.mainBundle = [running] { return std::optional<std::string>(running); };
        env.defaults = &m_defaults;
        env.runningCopies.list = [this] {
            auto all = runningApplications(ConnectorInstallation::bundleID);
            // m_ours is read at each call, so a copy registered after the environment was made
            // still counts.
            std::erase_if(all, [this](const RunningApplication& a) { return !m_ours.count(a.pid()); });
            return all;
        };
        // Records the length asked for but sleeps 10 ms at most, so forty waits of 250 ms take
        // about 0.4 s instead of 10 s. The hook runs after the push and before the sleep, so it
        // sees 1 during the first wait.
        env.runningCopies.wait = [this](std::chrono::milliseconds duration) -> QCoro::Task<> {
            m_waits.push_back(duration);
            if (m_duringWait) m_duringWait(m_waits.size());
            co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(duration, 10ms));
        };
        return env;
    }

    // Blocks in an event loop until the coroutine ends, which keeps the local `value` alive for as
    // long as it is written to. `result` is overwritten after a failure too, and is then empty.
    int prepare(ConnectorInstallationSession& session, std::optional<std::string>* result = nullptr) {
        std::optional<std::string> value;
        QCoro::Task<int> outcome = outcomeOf(session.prepare(), &value);
        const int failure = QCoro::waitFor(outcome);
        if (result) *result = value;
        return failure;
    }

    // Starts a copy and registers its pid. One started with runCopy() alone would be filtered out
    // of the session's list.
    std::unique_ptr<test::SpawnedProcess> ourCopy(const std::string& bundle, bool ignoresTerm = false) {
        auto process = runCopy(bundle, ignoresTerm);
        m_ours.insert(process->pid());
        return process;
    }

    // Matches the exact length asked for, which separates the 250 ms waits for the install lock
    // from the 100 ms waits for a copy to quit.
    int waitsOf(std::chrono::milliseconds duration) const {
        return static_cast<int>(std::count(m_waits.begin(), m_waits.end(), duration));
    }

    // Declared first because m_defaults is built from its path, and so destroyed last, after the
    // members that use the folder.
    test::TempDir m_dir;
    std::string m_source;
    UserDefaults m_defaults{m_dir.file("defaults.json")};
    std::set<pid_t> m_ours;
    std::vector<std::chrono::milliseconds> m_waits;
    std::function<void(std::size_t)> m_duringWait;
};

TEST_F(InstallationSessionTest, aDownloadedCopyInstallsWritesTheMenuEntryAndHandsOver) {
    ConnectorInstallationSession session(environment(m_source));
    std::optional<std::string> result;
    ASSERT_EQ(prepare(session, &result), kSucceeded);
    EXPECT_EQ(result, installed());
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, 12);
    // -1 stands for no lock held.
    EXPECT_EQ(session.lock(), -1) << "only the installed copy takes the interface lock";
    EXPECT_FALSE(m_defaults.string(ConnectorInstallationSession::kRetiredInstallationKey));

    struct stat folder{};
    // lstat does not follow a link, so a symbolic link in the folder's place would fail the mode
    // check. The mask 07777 also covers the set-id and sticky bits, which must be clear.
    ASSERT_EQ(::lstat(support().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const auto entry = test::readFile(entries() + "/" + DesktopEntry::kFileName);
    EXPECT_NE(entry.find("Exec=\"" + installed() + "/Contents/MacOS/Vessik Connector\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("StartupWMClass=Vessik Connector\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
}

TEST_F(InstallationSessionTest, anUpgradePassesTheRetiredCopyToTheNextProcess) {
    installCopy(build("11"));
    ConnectorInstallationSession session(environment(m_source));
    std::optional<std::string> result;
    ASSERT_EQ(prepare(session, &result), kSucceeded);
    EXPECT_EQ(result, installed());
    // The replaced build 11 is kept and its path is stored in the defaults as well as in the
    // session, so it can be read after this process has ended.
    ASSERT_TRUE(session.retired());
    EXPECT_EQ(m_defaults.string(ConnectorInstallationSession::kRetiredInstallationKey), session.retired());
    EXPECT_EQ(ConnectorInstallation::identity(*session.retired()).build, 11);
}

TEST_F(InstallationSessionTest, theInstalledCopyHoldsTheInterfaceLockForItsLife) {
    installCopy(build("12"));
    auto first = std::make_unique<ConnectorInstallationSession>(environment(installed()));
    // Starts non-empty, so the check below proves that prepare() reported no copy to hand over to.
    std::optional<std::string> result = "unset";
    ASSERT_EQ(prepare(*first, &result), kSucceeded);
    EXPECT_FALSE(result);
    ASSERT_GE(first->lock(), 0);
    EXPECT_FALSE(fs::exists(entries())) << "nothing was installed, nothing is registered";

    // This session lives in the same process as the first and must still be refused. Classic fcntl
    // record locks belong to the whole process and would let it through.
    ConnectorInstallationSession second(environment(installed()));
    EXPECT_EQ(prepare(second), Failure::busy);
    // Destroying the session is what gives the lock up; the third one then succeeds.
    first.reset();
    ConnectorInstallationSession third(environment(installed()));
    EXPECT_EQ(prepare(third), kSucceeded);
}

TEST_F(InstallationSessionTest, theInstallLockHeldElsewhereGivesUpAfterFortyTries) {
    fs::create_directories(support());
    // Created beforehand with mode 0600, so the session meets a private file that is merely locked
    // and not one it refuses as unsafe.
    const std::string lock = support() + "/install.lock";
    ::close(::open(lock.c_str(), O_RDWR | O_CREAT, 0600));
    test::ProcessLaunch launch;
    // --close keeps the lock's descriptor from the sleep that flock starts, so the lock ends with
    // the flock process itself.
    launch.argv = {"/usr/bin/flock", "--exclusive", "--close", lock, "/bin/sleep", "60"};
    launch.killedWithTest = true;
    launch.ownProcessGroup = true;  // flock's sleep ends with it
    launch.input = test::Stream::null;
    auto holder = std::make_unique<test::SpawnedProcess>(launch);
    // Tries the lock through a descriptor of its own without blocking. If the try succeeds, the
    // close gives the lock back at once.
    const auto held = [&] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    };
    // Polls for up to 500 times 10 ms, about 5 s, because flock takes the lock some time after it
    // was spawned.
    for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held());

    ConnectorInstallationSession session(environment(m_source));
    EXPECT_EQ(prepare(session), Failure::busy);
    EXPECT_EQ(waitsOf(250ms), 40);
    EXPECT_EQ(m_waits.size(), 40u);
    EXPECT_FALSE(fs::exists(installed()));

    // Released during the third wait: the installation goes ahead.
    m_waits.clear();
    // The count starts again at 1 because m_waits was cleared. Waiting for the killed holder makes
    // sure the kernel has dropped its lock before the session tries again, so exactly three waits
    // are recorded.
    m_duringWait = [&](std::size_t count) {
        if (count == 3) {
            holder->kill(SIGKILL);
            holder->wait();
        }
    };
    ConnectorInstallationSession again(environment(m_source));
    EXPECT_EQ(prepare(again), kSucceeded);
    EXPECT_EQ(waitsOf(250ms), 3);
    EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(InstallationSessionTest, anInstallLockThatIsNotPrivateIsUnsafe) {
    const std::string lock = support() + "/install.lock";
    // Each entry only describes how to make the bad lock; the loop runs it after the support
    // folder has been emptied.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"symbolic link", [&] { fs::create_symlink(m_dir.write("target", ""), lock); }},
        {"readable by others", [&] { m_dir.write("data/Vessik Connector/install.lock", "", 0644); }},
        {"a folder", [&] { fs::create_directory(lock); }},
        {"another owner",
         [&] {
             m_dir.write("data/Vessik Connector/install.lock", "", 0600);
             // Root gives the file to uid 65534. ASSERT is allowed here because the lambda returns
             // void, but it leaves only the lambda.
             ASSERT_EQ(::chown(lock.c_str(), ::getuid() == 0 ? 65534 : 0, 0), 0);
         }},
    };
    for (const auto& [name, make] : cases) {
        // Giving a file to another user needs root.
        if (std::string(name) == "another owner" && ::getuid() != 0) continue;
        fs::remove_all(support());
        fs::create_directories(support());
        make();
        ConnectorInstallationSession session(environment(m_source));
        EXPECT_EQ(prepare(session), Failure::unsafePath) << name;
        EXPECT_FALSE(fs::exists(installed())) << name;
    }
}

TEST_F(InstallationSessionTest, aRunningCopyThatQuitsOnSigtermIsReplaced) {
    installCopy(build("11"));
    auto running = ourCopy(installed());
    ConnectorInstallationSession session(environment(m_source));
    std::optional<std::string> result;
    ASSERT_EQ(prepare(session, &result), kSucceeded);
    ASSERT_TRUE(running->waitExit(5s));
    // Death by SIGTERM and not SIGKILL shows that the copy was asked and not forced.
    EXPECT_EQ(running->termSignal(), SIGTERM);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, 12);
}

TEST_F(InstallationSessionTest, aRunningCopyThatIgnoresSigtermIsForcedAfterTheChecks) {
    installCopy(build("12"));
    auto running = ourCopy(installed(), true);
    // The session runs from the installed bundle of the same build, so nothing needs installing
    // and only the running copy stands in its way.
    ConnectorInstallationSession session(environment(installed()));
    ASSERT_EQ(prepare(session), kSucceeded);
    ASSERT_TRUE(running->waitExit(5s));
    EXPECT_EQ(running->termSignal(), SIGKILL);
    // Forty waits of 100 ms give the copy about 4 s by the session's own count. The upper bound
    // leaves room for up to twenty more waits of that length.
    EXPECT_GE(waitsOf(100ms), 40) << "forty polite waits before it is forced";
    EXPECT_LE(waitsOf(100ms), 60);
    EXPECT_GE(session.lock(), 0) << "the second process of the same build becomes the interface";
}

TEST_F(InstallationSessionTest, aCopyThatCannotBeIdentifiedAgainIsNeverForced) {
    installCopy(build("12"));
    auto running = ourCopy(installed(), true);
    auto env = environment(installed());
    int checks = 0;
    // Genuine when first met; no longer provably the same genuine process before the force.
    env.runningCopies.trusted = [&](pid_t pid) {
        // The first call makes the real check. From the second on, the left side is false and the
        // real check is not even run.
        return ++checks == 1 && ConnectorInstallation::trustedRunningInterface(pid);
    };
    ConnectorInstallationSession session(std::move(env));
    EXPECT_EQ(prepare(session), Failure::untrusted);
    // One check when the copy is met and one just before it would be forced.
    EXPECT_EQ(checks, 2);
    EXPECT_FALSE(running->waitExit(200ms)) << "nothing is forced";
    EXPECT_EQ(session.lock(), -1);
}

// The user quits a copy just as the start looks at it: it can no longer be checked, but it is
// gone, not an impostor, and the start goes on.
TEST_F(InstallationSessionTest, aCopyThatEndsWhileItIsCheckedIsNoImpostor) {
    installCopy(build("11"));
    auto running = ourCopy(installed());
    auto env = environment(m_source);
    env.runningCopies.trusted = [&](pid_t pid) {
        // The copy is dead before the real check looks at its pid, which fixes the order of a race
        // that would otherwise depend on timing.
        running->kill(SIGKILL);
        EXPECT_TRUE(running->waitExit(5s));
        return ConnectorInstallation::trustedRunningInterface(pid);
    };
    ConnectorInstallationSession session(std::move(env));
    ASSERT_EQ(prepare(session), kSucceeded);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, 12);
    EXPECT_TRUE(m_waits.empty()) << "nothing was left to ask to quit";
}

TEST_F(InstallationSessionTest, anImpostorOrANewerCopyStopsTheStartAndIsLeftRunning) {
    struct Case {
        const char* name;
        test::BundleSpec spec;
        int failure;
    };
    test::BundleSpec unsealed = build("11");
    unsealed.seal = false;
    test::BundleSpec otherTeam = build("11");
    // Both keys change together, so the main executable and the helper still agree and only the
    // team differs.
    otherTeam.key = test::secondTeam();
    otherTeam.helperKey = test::secondTeam();
    const std::vector<Case> cases = {
        {"unsigned copy", unsealed, Failure::untrusted},
        {"another team's copy", otherTeam, Failure::untrusted},
        {"newer copy", build("13"), Failure::busy},
    };
    for (const auto& testCase : cases) {
        // Declared before `running`, so the process object is destroyed before the folder its
        // executable lies in.
        test::TempDir elsewhere;
        const auto bundle = test::makeBundle(elsewhere.path(), "Vessik Connector.app", testCase.spec);
        auto running = ourCopy(bundle);
        ConnectorInstallationSession session(environment(m_source));
        EXPECT_EQ(prepare(session), testCase.failure) << testCase.name;
        EXPECT_FALSE(running->waitExit(0ms)) << testCase.name << " must be left alone";
        EXPECT_FALSE(fs::exists(installed())) << testCase.name;
        EXPECT_TRUE(m_waits.empty()) << testCase.name;
        // The pid leaves the set before its process object goes, so the next case does not meet
        // it, nor another process that was given the same number.
        m_ours.erase(running->pid());
    }
}

// A copy that stops the start is found before any other copy is asked to quit, wherever it
// stands in the list: the user keeps the interface that runs.
TEST_F(InstallationSessionTest, aCopyThatStopsTheStartLaterInTheListLeavesEveryCopyRunning) {
    installCopy(build("11"));
    auto genuine = ourCopy(installed());
    test::BundleSpec unsealed = build("11");
    unsealed.seal = false;
    const std::vector<std::tuple<const char*, test::BundleSpec, int>> cases = {
        {"impostor", unsealed, Failure::untrusted},
        {"newer copy", build("13"), Failure::busy},
    };
    for (const auto& [name, spec, failure] : cases) {
        test::TempDir elsewhere;
        auto stopper = ourCopy(test::makeBundle(elsewhere.path(), "Vessik Connector.app", spec));
        auto env = environment(m_source);
        // The init-capture copies the old function before the new one replaces it; calling through
        // env instead would recurse. Moving the genuine copy to the front puts the stopper behind
        // it, so a session that asked copies to quit while still checking would hit the genuine
        // one first.
        env.runningCopies.list = [all = env.runningCopies.list, first = genuine->pid()] {
            auto found = all();
            std::stable_partition(found.begin(), found.end(),
                                  [first](const RunningApplication& a) { return a.pid() == first; });
            return found;
        };
        ConnectorInstallationSession session(std::move(env));
        EXPECT_EQ(prepare(session), failure) << name;
        EXPECT_FALSE(genuine->waitExit(0ms)) << name << ": the genuine copy before it must be left alone";
        EXPECT_FALSE(stopper->waitExit(0ms)) << name;
        EXPECT_TRUE(m_waits.empty()) << name;
        EXPECT_EQ(ConnectorInstallation::identity(installed()).build, 11) << name;
        m_ours.erase(stopper->pid());
    }
}

TEST_F(InstallationSessionTest, runningCopiesAreMainExecutablesOfBundlesClaimingTheIdentifier) {
    auto copy = ourCopy(m_source);
    test::TempDir elsewhere;
    test::BundleSpec otherIdentifier;
    otherIdentifier.identifier = "com.tesmor.vessik.other";
    const auto other = test::makeBundle(elsewhere.path(), "Other.app", otherIdentifier);
    auto notOurs = ourCopy(other);
    // A helper inside the bundle is not the application.
    test::ProcessLaunch launch;
    launch.argv = {m_source + "/" + test::kHelper, "60"};
    launch.killedWithTest = true;
    launch.input = test::Stream::null;
    test::SpawnedProcess helper(launch);
    ASSERT_TRUE(test::waitUntilRunning(helper.pid(), launch.argv[0]));
    // All three processes are registered, so the pid filter lets them through and only
    // runningApplications() can have left two of them out.
    m_ours.insert(helper.pid());

    const auto found = environment(m_source).runningCopies.list();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid(), copy->pid());
    EXPECT_EQ(found[0].bundle, m_source);
    EXPECT_GT(found[0].process.startSeconds, 0);
}

TEST(DesktopEntryText, quotesTheExecutableInDoubleQuotesWithEscapes) {
    const auto entry = DesktopEntry::text("/home/a \"b\" $c `d` \\e 100%/Vessik Connector.app");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find(
                  "Exec=\"/home/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 100%%/Vessik Connector.app/Contents/MacOS/"
                  "Vessik Connector\"\n"),
              std::string::npos)
        << *entry;
    // No entry is made for a path with a line break, a relative path, or one that is not UTF-8;
    // the byte 0xff never occurs in UTF-8.
    EXPECT_FALSE(DesktopEntry::text("/home/line\nbreak/Vessik Connector.app"));
    EXPECT_FALSE(DesktopEntry::text("relative/Vessik Connector.app"));
    EXPECT_FALSE(DesktopEntry::text("/home/\xff/Vessik Connector.app"));
}

// Debian 12's validator says nothing about the entry: a desktop may drop an entry it refuses.
TEST(DesktopEntryText, passesTheDesktopsValidatorWithoutAWord) {
    test::TempDir dir;
    const std::string withIcon = dir.file("Applications/Vessik Connector.app");
    fs::create_directories(withIcon + "/Contents/Resources");
    dir.write(std::string("Applications/Vessik Connector.app/") + DesktopEntry::kIconFile, "<svg/>");
    // This bundle is never created, so it has no icon file, and its path adds a semicolon and an
    // equals sign to the quoted characters.
    const std::string oddPath = dir.file("a \"b\" $c `d` \\e 100%; x=y/Vessik Connector.app");
    fs::create_directories(dir.file("entries"));
    const std::string file = dir.file(std::string("entries/") + DesktopEntry::kFileName);
    for (const std::string& bundle : {withIcon, oddPath}) {
        const auto entry = DesktopEntry::text(bundle);
        ASSERT_TRUE(entry) << bundle;
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // before the validator reads it.
        std::ofstream(file, std::ios::trunc) << *entry;
        test::SpawnedProcess validator({.argv = {"/usr/bin/desktop-file-validate", file}, .input = test::Stream::null});
        ASSERT_TRUE(validator.finish());
        EXPECT_EQ(validator.exitStatus(), 0) << *entry;
        // The exit status is not enough, since the validator can print hints and warnings and
        // still return 0.
        EXPECT_EQ(validator.out() + validator.err(), "") << *entry;
    }
}

}  // namespace
}  // namespace vessik
