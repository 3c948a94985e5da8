#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"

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
        return WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : otherError;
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
