#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "UpdatePackages.h"
#include "common/FileLock.h"
#include "common/UniqueFd.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdatePackageInstaller.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using Failure = ConnectorInstallation::Failure;

// A user of this test process alone: tests running side by side never see each other's
// processes, which they would as root or as a shared user like nobody.
const uid_t kScenarioUser = static_cast<uid_t>(200000 + ::getpid() % 100000);

enum Outcome { inUse = 0, notInUse = 1, busy = 2, untrusted = 3, otherError = 4, setupFailed = 5 };

Outcome inUseOutcome(const std::string& bundle) {
    try {
        return ConnectorInstallation::isInUse(bundle) ? inUse : notInUse;
    } catch (const Failure& failure) {
        return failure.value() == Failure::busy ? busy : failure.value() == Failure::untrusted ? untrusted : otherError;
    } catch (...) {
        return otherError;
    }
}

// The in-use test looks at every process of its user. As root that is the whole machine (and
// whatever other tests run meanwhile), so the scenario runs in a child as a user of its own.
class BundleInUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(m_dir.path().c_str(), 0755);
        m_bundle = test::makeBundle(m_dir.path(), "Vessik Connector.app");
    }

    // Runs `scenario` as the test user (a user of its own when we are root) and returns its outcome.
    Outcome run(const std::function<Outcome()>& scenario) {
        return static_cast<Outcome>(runAsTestUser([&] { return static_cast<int>(scenario()); }));
    }

    // Runs `scenario` as the test user and returns its exit status (otherError when it died).
    int runAsTestUser(const std::function<int()>& scenario) {
        if (::getuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(m_dir.path()))
                EXPECT_EQ(::lchown(entry.path().c_str(), kScenarioUser, kScenarioUser), 0);
            EXPECT_EQ(::chown(m_dir.path().c_str(), kScenarioUser, kScenarioUser), 0);
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::getuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kScenarioUser) != 0 || ::setuid(kScenarioUser) != 0))
                ::_exit(setupFailed);
            ::prctl(PR_SET_DUMPABLE, 1);  // a changed user makes a process unreadable even to itself
            ::_exit(scenario());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : otherError;
    }

    // Starts `program`, waits until it runs it, applies `change`, then asks about `bundle`.
    static Outcome whileRunning(
        const std::string& program, const std::string& bundle, const std::function<void()>& change = [] {}) {
        test::RunningProgram process(program, {"30"});
        if (!test::waitUntilRunning(process.pid(), fs::canonical(program))) return setupFailed;
        change();
        return inUseOutcome(bundle);
    }

    test::TempDir m_dir;
    std::string m_bundle;
};

TEST_F(BundleInUseTest, bundleNobodyRunsIsNotInUse) {
    EXPECT_EQ(run([&] { return inUseOutcome(m_bundle); }), notInUse);
}

TEST_F(BundleInUseTest, zombieIsIgnored) {
    EXPECT_EQ(run([&] {
                  const pid_t zombie = ::fork();
                  if (zombie == 0) ::_exit(0);
                  ::usleep(100000);  // it has exited and stays unreaped
                  const Outcome outcome = inUseOutcome(m_bundle);
                  ::waitpid(zombie, nullptr, 0);
                  return outcome;
              }),
              notInUse);
}

TEST_F(BundleInUseTest, runningMainExecutableOrHelperMakesItInUse) {
    EXPECT_EQ(run([&] { return whileRunning(m_bundle + "/" + test::kMainExecutable, m_bundle); }), inUse);
    EXPECT_EQ(run([&] { return whileRunning(m_bundle + "/" + test::kHelper, m_bundle); }), inUse);
}

TEST_F(BundleInUseTest, pathsThroughSymbolicLinksMatch) {
    fs::create_directory_symlink(m_bundle, m_dir.file("Alias.app"));
    // Started through the link, asked about the real path; and the other way round.
    EXPECT_EQ(run([&] { return whileRunning(m_dir.file("Alias.app/") + test::kHelper, m_bundle); }), inUse);
    EXPECT_EQ(run([&] { return whileRunning(m_bundle + "/" + test::kHelper, m_dir.file("Alias.app")); }), inUse);
    // A process in another bundle whose name merely starts alike is not in this one.
    const auto other = test::makeBundle(m_dir.path(), "Vessik Connector.app2");
    EXPECT_EQ(run([&] { return whileRunning(other + "/" + test::kHelper, m_bundle); }), notInUse);
}

TEST_F(BundleInUseTest, deletedExecutableStillRunningCountsByItsHash) {
    fs::remove(m_bundle + "/" + test::kLink);  // the hash match refuses bundles with links
    const std::string helper = m_bundle + "/" + test::kHelper;
    // The helper's file is deleted and put back byte for byte: the process runs a file that
    // no longer exists, whose code is still the bundle's.
    EXPECT_EQ(run([&] {
                  return whileRunning(helper, m_bundle, [&] {
                      fs::copy_file(helper, helper + ".copy");
                      fs::rename(helper + ".copy", helper);
                  });
              }),
              inUse);
    // Deleted code that the bundle does not hold is not in use.
    const auto outsider = m_dir.file("outsider");
    test::copyProgram("/bin/sleep", outsider);
    test::signWith(outsider, "com.tesmor.vessik.outsider", test::productTeam());
    EXPECT_EQ(run([&] { return whileRunning(outsider, m_bundle, [&] { fs::remove(outsider); }); }), notInUse);
}

TEST_F(BundleInUseTest, deletedUnsignedExecutableCannotBeAccountedFor) {
    const auto outsider = m_dir.file("unsigned");
    test::copyProgram("/bin/sleep", outsider);
    EXPECT_EQ(run([&] { return whileRunning(outsider, m_bundle, [&] { fs::remove(outsider); }); }), busy);
}

TEST_F(BundleInUseTest, symbolicLinkInTheBundleMakesTheHashMatchUntrusted) {
    // The fixture bundle holds a link; only the hash match needs the hashes, so only it fails.
    const auto outsider = m_dir.file("outsider");
    test::copyProgram("/bin/sleep", outsider);
    test::signWith(outsider, "com.tesmor.vessik.outsider", test::productTeam());
    EXPECT_EQ(run([&] { return whileRunning(m_bundle + "/" + test::kHelper, m_bundle); }), inUse);
    EXPECT_EQ(run([&] { return whileRunning(outsider, m_bundle, [&] { fs::remove(outsider); }); }), untrusted);
}

// Each update leaves the installer's folder it was opened in and its downloaded package. The
// folder goes once nothing runs from it, at the next start or the next opening; the one a running
// copy came from stays. A package goes once its build is the running one.
TEST_F(BundleInUseTest, updateLeftoversGoOnceNothingRunsFromThem) {
    const std::string state = m_dir.file("state");
    const std::string root = state + "/" + kInstallerFolder;
    const std::string cache = state + "/connector-updates-v1";
    fs::create_directories(root);
    fs::create_directories(cache);
    const std::string running = root + "/open-aaaaaa";
    const std::string finished = root + "/open-bbbbbb";
    for (const auto& folder : {running, finished}) {
        fs::create_directory(folder);
        test::makeBundle(folder, "Vessik Connector.app");
    }
    const std::string installed = cache + "/update-12-00aa.pkg";
    const std::string next = cache + "/update-13-00bb.pkg";
    std::ofstream(installed) << "package of build 12";
    test::tarFolder(test::makeBundle(m_dir.path(), "Newer.app", {.version = "13"}), "Vessik Connector.app", next);
    std::ofstream(cache + "/pending.json") << R"({"build":13,"file":"update-13-00bb.pkg","sha256":"00"})";
    // Not the names of downloaded packages: left alone whatever the build.
    const std::vector<std::string> others = {"update-12-.pkg", "update--1-ab.pkg", "Update-12-ab.pkg",
                                             "update-12-AB.pkg", ".update-12-ab.pkg.part", "update-12-ab.pkg.tmp"};
    for (const auto& name : others) std::ofstream(cache + "/" + name) << "x";
    for (const auto& path : {state, root, cache, running, finished}) ::chmod(path.c_str(), 0700);

    const int failedStep = runAsTestUser([&] {
        auto copy = std::make_unique<test::RunningProgram>(running + "/Vessik Connector.app/" + test::kMainExecutable,
                                                           std::vector<std::string>{"30"});
        if (!test::waitUntilRunning(copy->pid(), running + "/Vessik Connector.app/" + test::kMainExecutable)) return 10;
        // At a start of build 12 while an opening holds the installer's folder: its folders are
        // not touched. The package of build 12 goes; build 13's and its record stay.
        {
            const UniqueFd opening(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!tryLockExclusive(opening.get())) return 11;
            const auto held = removeUpdateLeftovers(state, 12);
            if (held.removedFolders != 0 || held.keptFolders != 0 || !fs::exists(finished)) return 12;
            if (held.removedPackages != 1 || fs::exists(installed) || !fs::exists(next)) return 13;
            if (!fs::exists(cache + "/pending.json")) return 14;
        }
        // The next start: the finished copy's folder goes, the running one's stays.
        const auto start = removeUpdateLeftovers(state, 12);
        if (start.removedFolders != 1 || start.keptFolders != 1 || start.removedPackages != 0) return 20;
        if (fs::exists(finished) || !fs::exists(running + "/Vessik Connector.app/Contents/Info.plist")) return 21;

        // The copy has ended: the next opening removes its folder before it makes its own.
        copy->stop();
        InstallerOpening opening{state, 12, {}, [](const DetachedRequest&) -> Result<pid_t, int> { return 4321; }};
        const auto opened = openUpdatePackage(next, opening);
        if (!opened) return 30;
        if (fs::exists(running)) return 31;
        std::vector<fs::path> folders(fs::directory_iterator(root), fs::directory_iterator{});
        if (folders.size() != 1) return 32;

        // Build 13 installed and running: its package and record go, and so does the folder it
        // was opened in, which nothing runs from.
        const auto installedStart = removeUpdateLeftovers(state, 13);
        if (installedStart.removedPackages != 1 || fs::exists(next) || fs::exists(cache + "/pending.json")) return 40;
        if (installedStart.removedFolders != 1 || fs::exists(folders.front())) return 41;
        for (const auto& name : others)
            if (!fs::exists(cache + "/" + name)) return 42;
        return 0;
    });
    EXPECT_EQ(failedStep, 0);
}

TEST(ExecutableHashesTest, collectsEverySignedExecutableAndRefusesTheUnusual) {
    test::TempDir dir;
    const auto bundle = test::makeBundle(dir.path(), "Vessik Connector.app");
    EXPECT_THROW((void)ConnectorInstallation::executableHashes(bundle), Failure) << "the fixture holds a link";
    fs::remove(bundle + "/" + test::kLink);
    const auto hashes = ConnectorInstallation::executableHashes(bundle);
    EXPECT_EQ(hashes.size(), 2u) << "the main executable and the helper";

    const auto untrustedAfter = [&](const std::function<void(const std::string&)>& change) {
        test::TempDir scratch;
        const auto copy = scratch.file("Copy.app");
        fs::copy(bundle, copy, fs::copy_options::recursive);
        change(copy);
        try {
            (void)ConnectorInstallation::executableHashes(copy);
            return false;
        } catch (const Failure& failure) {
            return failure.value() == Failure::untrusted;
        }
    };
    EXPECT_TRUE(untrustedAfter([](const std::string& b) {
        test::copyProgram("/bin/true", b + "/Contents/Resources/unsigned-helper");
    })) << "an unsigned executable";
    EXPECT_TRUE(untrustedAfter([](const std::string& b) {
        fs::remove(b + "/" + test::kMainExecutable);
        fs::remove(b + "/" + test::kHelper);
    })) << "no executable at all";
    EXPECT_TRUE(untrustedAfter([](const std::string& b) { ::mkfifo((b + "/Contents/pipe").c_str(), 0600); }))
        << "a FIFO";
    EXPECT_FALSE(untrustedAfter([](const std::string& b) { std::ofstream(b + "/Contents/Resources/short") << "ab"; }))
        << "a file shorter than a magic number is skipped";
}

}  // namespace
}  // namespace vessik
