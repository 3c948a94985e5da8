// Copies left behind by installing in place: which ones go to the Trash (freedesktop layout, by
// rename), which are left alone, and the cleanup as the application shell runs it after a poll,
// with signed test bundles, real running copies and the supervisor against a fake runtime.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <system_error>

#include <QByteArray>
#include <QLoggingCategory>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "app/SupervisedConnectorRuntime.h"
#include "platform/codesign/SignedBundles.h"
#include "platform/defaults/UserDefaults.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/FakeRuntime.h"
#include "supervision/SupervisorFixture.h"
#include "support/SpawnedProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorInstallationSession.h"
#include "updates/FreedesktopTrash.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Identity = ConnectorInstallation::Identity;
using Diagnostic = std::map<std::string, std::string>;

constexpr const char* kName = "Vessik Connector.app";
// An owner other than the one running the tests, for the copy that belongs to somebody else.
constexpr uid_t kNobody = 65534;

// Sets the version alone and leaves the rest of the specification at its defaults, so copies made
// from it differ only in their build.
test::BundleSpec build(const std::string& version) {
    test::BundleSpec spec;
    spec.version = version;
    return spec;
}

// The in-use test looks at every process of its user. As root that is the whole machine, whose
// init cannot be accounted for and whose other tests come and go, so the in-use test and the
// copies it should see run as a user of this test's own.
const uid_t kScenarioUser = static_cast<uid_t>(200000 + ::getpid() % 100000);

// Answers for the scenario user even when the tests run as root. A child process takes on that
// user, asks, and reports by exit status: 0 in use, 1 not in use, 2 for an exception, 3 when it
// could not change user. Without root it asks directly.
bool inUseAsScenarioUser(const std::string& bundle) {
    if (::getuid() != 0) return ConnectorInstallation::isInUse(bundle);
    // Empties the output buffers first, so the child does not inherit unwritten text that could
    // then appear twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The user id goes last, since without root the groups could no longer be changed.
        // Changing user also clears the dumpable flag, which leaves the child's own /proc entries
        // with root; the prctl call sets it again before the question is asked.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kScenarioUser) != 0 || ::setuid(kScenarioUser) != 0) ::_exit(3);
        ::prctl(PR_SET_DUMPABLE, 1);
        // The child has to end inside this block. An exception getting out, or a normal exit,
        // would run the rest of the test or its exit handlers a second time in the copied process.
        try {
            ::_exit(ConnectorInstallation::isInUse(bundle) ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Anything but a clear yes or no, a death by signal included, is thrown as a failure. Reading
    // it as "not in use" would let a copy be removed on no evidence.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        throw ConnectorInstallation::Failure(ConnectorInstallation::Failure::busy);
    return WEXITSTATUS(status) == 0;
}

// A copy of the application running from `bundle`, as the scenario user.
std::unique_ptr<test::SpawnedProcess> runCopy(const std::string& bundle) {
    const std::string executable = bundle + "/" + test::kMainExecutable;
    const std::string user = std::to_string(kScenarioUser);
    test::ProcessLaunch launch;
    // setpriv replaces itself with the executable, so the pid that was started becomes the copy's
    // own and stop() reaches the right process.
    launch.argv = ::getuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid",  user, "--regid", user,
                                                             "--clear-groups",   executable, "60"}
                                  : std::vector<std::string>{executable, "60"};
    launch.input = test::Stream::null;
    launch.output = test::Stream::null;
    launch.error = test::Stream::null;
    launch.killedWithTest = true;
    auto process = std::make_unique<test::SpawnedProcess>(launch);
    // The new process first has to become the executable, and as root it runs setpriv before that.
    // Asking whether the copy is in use before then could miss it.
    EXPECT_TRUE(test::waitUntilRunning(process->pid(), executable));
    return process;
}

// Waits after the kill, so the process is really gone when the next in-use question is asked, and
// leaves the caller's pointer null.
void stop(std::unique_ptr<test::SpawnedProcess>& process) {
    process->kill(SIGKILL);
    process->wait();
    process.reset();
}

// A home folder whose installed copy (build 12) runs, and the user's Trash in its data folder.
class DuplicateCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(m_dir.path().c_str(), 0755);  // the scenario user looks into it
        for (const char* folder : {"Downloads", "Documents", "Desktop", "Applications"})
            fs::create_directories(home() + "/" + folder);
        m_running = test::makeBundle(home() + "/Applications", kName, build("12"));
    }

    std::string home() const { return m_dir.file("home"); }
    std::string trashFolder() const { return home() + "/.local/share/Trash"; }
    // An item in the Trash is a pair: the moved folder under files/, and under info/ a text of the
    // same name with ".trashinfo" added.
    std::string trashed(const std::string& name) const { return trashFolder() + "/files/" + name; }
    std::string trashInfo(const std::string& name) const { return trashFolder() + "/info/" + name + ".trashinfo"; }
    // A Trash folder that was never created counts as empty, as refusing a copy need not create
    // it.
    bool trashEmpty() const { return !fs::exists(trashFolder() + "/files") || fs::is_empty(trashFolder() + "/files"); }
    // The real move, aimed at the Trash inside the test's own home. The folder is captured by
    // value, so the function does not depend on the fixture afterwards.
    ConnectorInstallation::Trash trash() const {
        return [folder = trashFolder()](const std::string& item) { trash::moveToTrash(item, folder); };
    }
    std::string copyIn(const std::string& folder, const test::BundleSpec& spec, const std::string& name = kName) {
        fs::create_directories(home() + "/" + folder);
        return test::makeBundle(home() + "/" + folder, name, spec);
    }
    // The same build as the running copy, with other code (a changed resource, sealed again).
    std::string sameBuildOtherCode(const std::string& folder) {
        const std::string copy = copyIn(folder, build("12"));
        // The changed resource would break the seal, so the copy is sealed again with the same
        // team's key. It then verifies as genuine and can only be refused for its different code.
        std::ofstream(copy + "/" + test::kResource, std::ios::app) << "changed\n";
        test::sealWith(copy, test::productTeam());
        return copy;
    }
    // trashDuplicate with the real in-use test; a throw leaves the copy too.
    bool trashDuplicate(const std::string& candidate,
                        const ConnectorInstallation::Verification& verify = &ConnectorInstallation::identity,
                        const ConnectorInstallation::InUseTest& inUse = &inUseAsScenarioUser) {
        // Turns an exception into "not moved", because most tests here only care that the copy
        // stayed. The test across file systems calls the function directly, as it checks the
        // error.
        try {
            return ConnectorInstallation::trashDuplicate(candidate, m_running, verify, inUse, trash());
        } catch (...) {
            return false;
        }
    }

    test::TempDir m_dir;
    // A path and a role, not a process: no test starts anything from it. It stands for the
    // installed copy that others are compared with.
    std::string m_running;
};

TEST_F(DuplicateCleanupTest, anOlderGenuineCopyGoesToTheTrashWithItsInformationFirst) {
    const std::string older = copyIn("Downloads", build("11"));
    // Read before the move, since afterwards the path no longer exists; the copy in the Trash must
    // give the same identity.
    const Identity before = ConnectorInstallation::identity(older);
    ASSERT_TRUE(trashDuplicate(older));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_EQ(ConnectorInstallation::identity(trashed(kName)), before) << "moved whole, not copied";
    const std::string info = test::readFile(trashInfo(kName));
    // The path is percent-encoded with its slashes kept, so the space in the name becomes "%20".
    const std::string head =
        "[Trash Info]\nPath=" + QByteArray::fromStdString(older).toPercentEncoding("/").toStdString() + "\n";
    ASSERT_TRUE(info.starts_with(head)) << info;
    EXPECT_NE(head.find("/Vessik%20Connector.app\n"), std::string::npos);
    // The whole remainder has to match, so the date line is also the last thing in the file.
    EXPECT_TRUE(std::regex_match(info.substr(head.size()),
                                 std::regex("DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
    struct stat status{};
    ASSERT_EQ(::lstat(trashInfo(kName).c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions: the information file and the
    // files folder are open to their owner only.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((trashFolder() + "/files").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // An identical copy under the same name takes the next free name, information included.
    const std::string identical = copyIn("Desktop", build("12"));
    ASSERT_EQ(ConnectorInstallation::identity(identical), ConnectorInstallation::identity(m_running));
    ASSERT_TRUE(trashDuplicate(identical));
    // The number goes before the extension, so the second item still ends in ".app".
    EXPECT_TRUE(fs::is_directory(trashed("Vessik Connector 2.app")));
    EXPECT_NE(test::readFile(trashInfo("Vessik Connector 2.app")).find("/Desktop/Vessik%20Connector.app\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(m_running)) << "the running copy is never a candidate";
    // Refused even though its identity matches: a copy of the same build with the same code may
    // go, but not the running one itself.
    EXPECT_FALSE(trashDuplicate(m_running));
}

TEST_F(DuplicateCleanupTest, copiesThatAreNotProvedSafeToRemoveAreLeftAlone) {
    test::BundleSpec otherTeam = build("11");
    // Main program and helper are both signed by the second team, so the copy is consistent in
    // itself and only its team is wrong.
    otherTeam.key = otherTeam.helperKey = test::secondTeam();
    test::BundleSpec unsigned_ = build("11");
    unsigned_.seal = false;
    const std::string foreign = copyIn("Foreign", build("11"));
    // lchown changes a link itself and not what it points to. The iterator does not return the
    // folder it starts from, which is why that folder gets a call of its own below.
    for (const auto& entry : fs::recursive_directory_iterator(foreign))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown(foreign.c_str(), kNobody, kNobody), 0);
    const std::string used = copyIn("Used", build("11"));
    auto running = runCopy(used);
    // Makes sure the process can be seen at all before a refusal is put down to it.
    ASSERT_TRUE(inUseAsScenarioUser(used));

    // Apart from the first two, these copies have build 11, which would go if nothing else stood
    // in the way. Each case thus tests one reason for leaving a copy alone.
    const struct {
        const char* what;
        std::string copy;
    } cases[] = {
        {"a newer build", copyIn("Newer", build("13"))},
        {"the same build with other code", sameBuildOtherCode("Rebuilt")},
        {"an unsigned copy", copyIn("Unsigned", unsigned_)},
        {"another team's copy", copyIn("OtherTeam", otherTeam)},
        {"another user's copy", foreign},
        {"a copy a process runs from", used},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(trashDuplicate(c.copy)) << c.what;
        EXPECT_TRUE(fs::is_directory(c.copy + "/Contents")) << c.what;
    }
    EXPECT_TRUE(trashEmpty());

    // The same copy is offered again after its process has ended, which shows that the process was
    // the only thing that held it back.
    stop(running);
    EXPECT_TRUE(trashDuplicate(used)) << "once it has quit, it goes";
}

TEST_F(DuplicateCleanupTest, theSecondCheckRightBeforeTheMoveLeavesACopyThatChanged) {
    const std::string candidate = copyIn("Downloads", build("11"));
    const std::string spare = copyIn("Spare", build("11"));

    // Swapped for another genuine copy of the same build between the checks: another folder.
    int inUseCalls = 0;
    // The in-use question falls between the two checks, so the swap is done there. The spare has
    // the same identity, so only the folder itself can give the exchange away.
    const auto swapping = [&](const std::string& bundle) {
        if (++inUseCalls == 1) {
            fs::rename(bundle, m_dir.file("swapped-out.app"));
            fs::rename(spare, bundle);
        }
        return false;
    };
    EXPECT_FALSE(trashDuplicate(candidate, &ConnectorInstallation::identity, swapping));
    // The second check stops at the changed folder and does not reach its own in-use question.
    EXPECT_EQ(inUseCalls, 1);

    // Its code changed between the checks, or the running copy's did.
    for (const std::string& changing : {candidate, m_running}) {
        int verifications = 0;
        const auto changed = [&](const std::string& bundle) {
            Identity identity = ConnectorInstallation::identity(bundle);
            // Only the second look at the chosen copy reports a changed hash, so the first check
            // passes and the refusal comes from the second. The files themselves stay as they are.
            if (bundle == changing && ++verifications == 2) identity.codeHash[0] ^= 1;
            return identity;
        };
        EXPECT_FALSE(trashDuplicate(candidate, changed, [](const std::string&) { return false; }));
        EXPECT_EQ(verifications, 2);
    }

    // Started between the checks.
    int asked = 0;
    // Not in use at the first question and in use at the second, as if somebody had opened the
    // copy in between.
    EXPECT_FALSE(
        trashDuplicate(candidate, &ConnectorInstallation::identity, [&](const std::string&) { return ++asked == 2; }));
    EXPECT_TRUE(fs::is_directory(candidate + "/Contents"));
    EXPECT_TRUE(trashEmpty());
}

TEST_F(DuplicateCleanupTest, aCopyOnAnotherFileSystemThanTheTrashIsNeverCopied) {
    struct stat temporary{};
    struct stat shared{};
    // Needs two file systems: with a single device number the rename would succeed and there would
    // be nothing to test.
    if (::stat("/dev/shm", &shared) != 0 || ::stat(m_dir.path().c_str(), &temporary) != 0 ||
        shared.st_dev == temporary.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    // Lies outside the test's temporary folder, so the process id keeps parallel runs apart and
    // the test removes it by itself at the end.
    const std::string folder = "/dev/shm/vessik-trash-test-" + std::to_string(::getpid());
    fs::create_directories(folder);
    const std::string copy = test::makeBundle(folder, kName, build("11"));
    try {
        ConnectorInstallation::trashDuplicate(copy, m_running, &ConnectorInstallation::identity, &inUseAsScenarioUser,
                                              trash());
        ADD_FAILURE() << "moved across file systems";
    } catch (const std::system_error& error) {
        // EXDEV is what rename reports between file systems. Reaching the caller, it shows that
        // the move did not fall back to copying and deleting.
        EXPECT_EQ(error.code().value(), EXDEV);
    }
    EXPECT_TRUE(fs::is_directory(copy + "/Contents"));
    EXPECT_TRUE(trashEmpty());
    // The information is written before the move, so a failed move has to take it away again.
    EXPECT_FALSE(fs::exists(trashInfo(kName))) << "no information left without its item";
    fs::remove_all(folder);
}

TEST_F(DuplicateCleanupTest, onlyNamedCopiesDirectlyInASearchFolderAreFound) {
    const std::string older = copyIn("Downloads", build("11"));
    // Found although its build equals the running one, since the code is identical too; the name
    // may differ in case and carry a number before ".app".
    const std::string suffixed = copyIn("Downloads", build("12"), "vessik CONNECTOR 2.app");
    // From here on, each copy misses one condition: a leading dot, a word in front, an upper-case
    // extension, a deeper folder, a newer build, other code, or being a link to a copy and not a
    // copy.
    copyIn("Downloads", build("11"), ".Vessik Connector.app");
    copyIn("Downloads", build("11"), "My Vessik Connector.app");
    copyIn("Downloads", build("11"), "Vessik Connector.APP");
    copyIn("Downloads/sub", build("11"));
    copyIn("Downloads", build("13"), "Vessik Connector 3.app");
    sameBuildOtherCode("Documents");
    fs::create_directory_symlink(older, home() + "/Desktop/" + kName);
    // The second folder, given for system applications, does not exist, and the search goes on
    // without it.
    EXPECT_EQ(ConnectorInstallation::duplicates(
                  m_running, ConnectorInstallation::duplicateSearchFolders(home(), m_dir.file("none"))),
              (std::vector<std::string>{older, suffixed}));

    // A search folder that is itself a link is refused with an exception and not followed, even
    // though the copies behind it would qualify.
    fs::remove_all(home() + "/Documents");
    fs::create_directory_symlink(home() + "/Downloads", home() + "/Documents");
    EXPECT_THROW(ConnectorInstallation::duplicates(m_running, {home() + "/Documents"}), ConnectorInstallation::Failure);
}

using test::LogCapture;

TEST_F(DuplicateCleanupTest, aCopyThatCannotBeVerifiedIsLeftAloneAndTheLogSaysWhyWithoutItsPath) {
    const std::string older = copyIn("Downloads", build("11"));
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const auto verify = [&](const std::string& bundle) {
        // The text of a filesystem_error contains the path it was made with, so logging it as it
        // stands would give away the home folder. The log has to carry the message of the error
        // code instead.
        if (bundle == older) throw fs::filesystem_error("status", bundle, denied);
        return ConnectorInstallation::identity(bundle);
    };
    LogCapture log;
    EXPECT_TRUE(ConnectorInstallation::duplicates(m_running, {home() + "/Downloads"}, verify).empty());
    ASSERT_TRUE(fs::is_directory(older + "/Contents"));

    // Looks for a line of the updates category that contains the system's message for "permission
    // denied", so a line that only says something went wrong is not enough.
    const auto said = std::find_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
        return line.starts_with("vessik.updates: ") && line.find(denied.message()) != std::string::npos;
    });
    EXPECT_NE(said, log.lines.end()) << "the reason is not logged";
    for (const auto& line : log.lines) EXPECT_EQ(line.find(home()), std::string::npos) << line;
}

// ---- the cleanup as the shell runs it ----

class CleanupSessionTest : public DuplicateCleanupTest {
protected:
    void SetUp() override {
        DuplicateCleanupTest::SetUp();
        test::ensureApplication();
        // The scripted answers are set before the runtime starts, so that its first calls already
        // find them.
        currentRuntime(true);
        ConnectorRuntime::Environment env;
        env.resourceFolder = [this]() -> std::optional<std::string> { return m_fake.resources(); };
        env.scripts.grace = 200ms;
        env.scripts.listenPort = "10444";
        env.scripts.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/root"};
        env.systemctl = m_fake.systemctl();
        m_fake.behave("systemctl", "exit 3");
        m_runtime = std::make_unique<ConnectorRuntime>(env);
        m_supervised = new SupervisedConnectorRuntime(*m_runtime);
        m_runtime->start(m_fake.stateDirectory(), true);
    }

    // Changes what the upgrade script prints: "reuse" means the installed runtime is already the
    // one running, "start" that it is not. It can be called again in the middle of a test.
    void currentRuntime(bool current) {
        m_fake.behave("mac-runtime-upgrade-v1.mjs",
                      current ? R"(printf '{"action":"reuse"}')" : R"(printf '{"action":"start"}')");
    }

    // Points each folder into the test's own directory, so a session searches and empties nothing
    // else. The clock is read through m_now, which lets a test pass an hour without waiting.
    ConnectorInstallationSession::Environment environment() {
        ConnectorInstallationSession::Environment env;
        env.home = home();
        env.systemApplications = m_dir.file("no-system-applications");
        env.supportFolder = m_dir.file("data/Vessik Connector");
        env.desktopEntries = m_dir.file("data/applications");
        env.mainBundle = [running = m_running] { return std::optional<std::string>(running); };
        env.defaults = &m_defaults;
        env.trash = trash();
        env.inUse = &inUseAsScenarioUser;
        env.now = [this] { return m_now; };
        return env;
    }

    // Runs one cleanup to its end and returns what the runtime has recorded. The record outlives
    // the call, so a cleanup that does nothing returns the old one; tests first set the phase to
    // "checked" to tell the two apart.
    Diagnostic clean(ConnectorInstallationSession& session) {
        QCoro::Task<> cleaning = session.cleanPreviousApplications(*m_supervised);
        QCoro::waitFor(cleaning);
        return m_runtime->installationDiagnostic();
    }

    const Diagnostic pending{{"phase", "cleanup_pending"}, {"reasonCode", "APP_DUPLICATE_REMOVAL_PENDING"}};
    const Diagnostic complete{{"phase", "complete"}};
    const Diagnostic notObserved{{"phase", "not_observed"}};
    test::FakeRuntime m_fake;
    std::unique_ptr<ConnectorRuntime> m_runtime;
    SupervisedConnectorRuntime* m_supervised = nullptr;  // the runtime's child, as the application has it
    UserDefaults m_defaults{m_dir.file("defaults.json")};
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

TEST_F(CleanupSessionTest, theRetiredCopyAndTheDownloadGoThenLaterCallsDoNothing) {
    // An upgrade from the Downloads folder: build 11 installed, build 12 exchanged in.
    fs::remove_all(m_running);
    test::makeBundle(home() + "/Applications", kName, build("11"));
    const std::string download = copyIn("Downloads", build("12"));
    // Puts build 12 in place of build 11 and returns where the old copy went, which is stored
    // below for the session to find.
    const auto result = ConnectorInstallation::prepare(download, m_running);
    ASSERT_TRUE(result.retired);
    m_defaults.set(ConnectorInstallationSession::kRetiredInstallationKey, json::Json(*result.retired));

    ConnectorInstallationSession session(environment());  // the installed copy, after the hand-over
    EXPECT_EQ(clean(session), complete);
    EXPECT_TRUE(session.cleanupDone());
    EXPECT_FALSE(fs::exists(*result.retired));
    EXPECT_TRUE(fs::is_empty(fs::path(*result.retired).parent_path())) << "the staging folder stays, empty";
    // The retired copy goes to the Trash under the name it had in the staging folder,
    // "Previous.app". Its build, 11, proves it is the old copy and not the download.
    EXPECT_EQ(ConnectorInstallation::identity(trashed("Previous.app")).build, 11);
    EXPECT_TRUE(fs::exists(trashInfo("Previous.app")));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::is_directory(trashed(kName)));
    EXPECT_FALSE(m_defaults.value(ConnectorInstallationSession::kRetiredInstallationKey));
    EXPECT_EQ(ConnectorInstallation::identity(m_running).build, 12);

    m_runtime->installationPhase("checked", std::nullopt);
    // Build 10 would qualify for removal, so its survival shows that a session whose cleanup is
    // done does not search again.
    const std::string later = copyIn("Desktop", build("10"));
    EXPECT_EQ(clean(session), (Diagnostic{{"phase", "checked"}})) << "nothing runs or is recorded any more";
    EXPECT_TRUE(fs::exists(later));
}

TEST_F(CleanupSessionTest, aRunningDownloadKeepsTheCleanupPendingUntilItQuits) {
    const std::string download = copyIn("Downloads", build("12"));
    auto running = runCopy(download);
    ASSERT_TRUE(inUseAsScenarioUser(download));
    ConnectorInstallationSession session(environment());
    EXPECT_EQ(clean(session), pending);
    EXPECT_FALSE(session.cleanupDone());
    EXPECT_TRUE(fs::exists(download));
    stop(running);
    m_runtime->installationPhase("checked", std::nullopt);
    EXPECT_EQ(clean(session), (Diagnostic{{"phase", "checked"}})) << "the next poll comes too soon: it waits";
    EXPECT_TRUE(fs::exists(download));
    // Exactly the first wait and no more, so the wait is over at its very end.
    m_now += ConnectorInstallationSession::kFirstCleanupRetry;
    EXPECT_EQ(clean(session), complete) << "once the wait is over the next poll runs it all again";
    EXPECT_FALSE(fs::exists(download));
}

TEST_F(CleanupSessionTest, aCleanupThatStaysPendingWaitsTwiceAsLongEachTimeUpToAnHour) {
    const std::string download = copyIn("Downloads", build("12"));
    auto running = runCopy(download);
    ConnectorInstallationSession session(environment());
    // The test's own count of the wait, to compare with the session's. Each round tries one second
    // too early and then exactly on time: a wait of 60 s, for instance, is tested at 59 s and at
    // 60 s and followed by 120 s.
    std::chrono::seconds wait = ConnectorInstallationSession::kFirstCleanupRetry;
    for (int round = 0; round < 12; ++round) {
        // Resets the record, so that "pending" must have been written by this round and is not
        // left from the last.
        m_runtime->installationPhase("checked", std::nullopt);
        EXPECT_EQ(clean(session), pending) << round;
        m_runtime->installationPhase("checked", std::nullopt);
        m_now += wait - std::chrono::seconds(1);
        EXPECT_EQ(clean(session), (Diagnostic{{"phase", "checked"}})) << "still waiting in round " << round;
        m_now += std::chrono::seconds(1);
        wait = std::min(wait * 2, std::chrono::seconds(ConnectorInstallationSession::kLongestCleanupRetry));
    }
    // Shows that twelve rounds were enough to reach the upper limit, so the last ones tested the
    // limit and not only the doubling.
    EXPECT_EQ(wait, std::chrono::seconds(3600));
    stop(running);
}

TEST_F(CleanupSessionTest, nothingRunsUntilTheInstalledRuntimeRuns) {
    const std::string older = copyIn("Desktop", build("11"));
    currentRuntime(false);
    ConnectorInstallationSession session(environment());
    // The record is untouched: a cleanup that may not begin yet is not reported as pending.
    EXPECT_EQ(clean(session), notObserved);
    EXPECT_TRUE(fs::exists(older));
    currentRuntime(true);
    // Moves past the first wait, so the poll below runs whether or not the attempt above started
    // one.
    m_now += ConnectorInstallationSession::kFirstCleanupRetry;
    EXPECT_EQ(clean(session), complete);
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(CleanupSessionTest, anUnverifiableRunningCopyComparesNothing) {
    const std::string older = copyIn("Desktop", build("11"));
    // One changed byte breaks the seal of the running copy. Without a verified identity there is
    // nothing to compare the others with, so no copy may go, and the reason differs from that of a
    // copy that could not be removed.
    test::flipByte(m_running + "/" + test::kResource, 0);
    ConnectorInstallationSession session(environment());
    EXPECT_EQ(clean(session),
              (Diagnostic{{"phase", "cleanup_pending"}, {"reasonCode", "APP_DUPLICATE_SCAN_UNAVAILABLE"}}));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_FALSE(session.cleanupDone());
}

TEST_F(CleanupSessionTest, aLinkedSearchFolderIsSkippedWhileTheOthersAreCleaned) {
    const std::string desktop = copyIn("Desktop", build("11"));
    const std::string elsewhere = copyIn("Elsewhere", build("11"));
    fs::remove_all(home() + "/Documents");
    fs::create_directory_symlink(home() + "/Elsewhere", home() + "/Documents");
    ConnectorInstallationSession session(environment());
    // The desktop copy is gone and the result is still pending, because one folder could not be
    // searched; the cleanup is not done until all of them were.
    EXPECT_EQ(clean(session), pending);
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(CleanupSessionTest, aRecordedCopyOutsideAStagingFolderIsIgnoredAndTheRecordRemoved) {
    const std::string stray = copyIn("Stray", build("11"), "Previous.app");
    // Named like a staging folder but placed in the home folder. The running copy lies in
    // Applications, so a real one would have to be there, and the name alone is not enough.
    const std::string other = copyIn(".vessik-install-elsewhere", build("11"), "Previous.app");
    for (const std::string& recorded : {stray, other, std::string("not a path")}) {
        m_defaults.set(ConnectorInstallationSession::kRetiredInstallationKey, json::Json(recorded));
        // A new session for each record, since one that has completed its cleanup would do nothing
        // with the next.
        ConnectorInstallationSession session(environment());
        // A record that cannot be used does not hold the cleanup up: it counts as complete and the
        // record is dropped, so it is not tried again.
        EXPECT_EQ(clean(session), complete) << recorded;
        EXPECT_FALSE(m_defaults.value(ConnectorInstallationSession::kRetiredInstallationKey));
    }
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(other)) << "a staging folder in the home folder is not beside the running copy";
}

}  // namespace
}  // namespace vessik
