#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using Failure = ConnectorInstallation::Failure;
using Identity = ConnectorInstallation::Identity;

test::BundleSpec build(const std::string& version) {
    test::BundleSpec spec;
    spec.version = version;
    return spec;
}

// The names in `folder` that start like a staging folder.
std::vector<std::string> stagingFolders(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(ConnectorInstallation::kStagingPrefix)) found.push_back(entry.path().string());
    }
    return found;
}

int failureOf(const std::function<void()>& step) {
    try {
        step();
        return -1;
    } catch (const Failure& failure) {
        return failure.value();
    } catch (...) {
        return -2;
    }
}

// A downloaded copy, a home folder and an absent system folder, so the home folder's
// "Applications" is where the installed copy goes.
class InstallInPlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.file("Downloads"));
        fs::create_directories(m_dir.file("home"));
        m_source = test::makeBundle(m_dir.file("Downloads"), "Vessik Connector.app", build("12"));
    }

    std::string home() const { return m_dir.file("home"); }
    std::string system() const { return m_dir.file("system-applications"); }
    std::string applications() const { return home() + "/Applications"; }
    std::string installed() const { return applications() + "/Vessik Connector.app"; }
    std::string destination() const { return ConnectorInstallation::destination(m_source, home(), system()); }
    std::string installCopy(const test::BundleSpec& spec, const std::string& name = "Vessik Connector.app") {
        fs::create_directories(applications());
        return test::makeBundle(applications(), name, spec);
    }

    test::TempDir m_dir;
    std::string m_source;
};

TEST_F(InstallInPlaceTest, destinationPrefersAnExistingCopyThenAWritableSystemFolder) {
    EXPECT_EQ(destination(), installed()) << "no system folder: the home folder's";
    fs::create_directories(system());
    EXPECT_EQ(destination(), system() + "/Vessik Connector.app") << "a writable system folder";
    fs::create_directories(applications() + "/VESSIK connector.APP");
    EXPECT_EQ(destination(), applications() + "/VESSIK connector.APP") << "an existing copy in any letter case";
    fs::create_directories(system() + "/vessik Connector.app");
    EXPECT_EQ(destination(), system() + "/vessik Connector.app") << "the system folder's copy comes first";
    EXPECT_EQ(ConnectorInstallation::destination("/anything/else.app", home(), system()),
              system() + "/vessik Connector.app");
}

TEST_F(InstallInPlaceTest, firstInstallCopiesFaithfullyAndLeavesNoStagingFolder) {
    const auto result = ConnectorInstallation::prepare(m_source, destination());
    EXPECT_EQ(result.destination, installed());
    EXPECT_FALSE(result.retired);
    EXPECT_TRUE(result.placed);
    EXPECT_EQ(ConnectorInstallation::identity(installed()), ConnectorInstallation::identity(m_source));
    EXPECT_TRUE(stagingFolders(applications()).empty());
    // Links stay links; modes and modification times are kept.
    EXPECT_TRUE(fs::is_symlink(installed() + "/" + test::kLink));
    EXPECT_EQ(fs::read_symlink(installed() + "/" + test::kLink), fs::read_symlink(m_source + "/" + test::kLink));
    for (const char* item : {test::kMainExecutable, test::kHelper, test::kResource, "Contents", ""}) {
        struct stat from{};
        struct stat to{};
        ASSERT_EQ(::lstat((m_source + "/" + item).c_str(), &from), 0);
        ASSERT_EQ(::lstat((installed() + "/" + item).c_str(), &to), 0);
        EXPECT_EQ(from.st_mode, to.st_mode) << item;
        EXPECT_EQ(from.st_mtim.tv_sec, to.st_mtim.tv_sec) << item;
        EXPECT_EQ(from.st_mtim.tv_nsec, to.st_mtim.tv_nsec) << item;
    }
}

TEST_F(InstallInPlaceTest, upgradeExchangesAndKeepsTheOldCopyAsPrevious) {
    installCopy(build("11"));
    const Identity old = ConnectorInstallation::identity(installed());
    const auto result = ConnectorInstallation::prepare(m_source, destination());
    ASSERT_TRUE(result.retired);
    EXPECT_TRUE(result.placed);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, 12);
    EXPECT_EQ(ConnectorInstallation::identity(*result.retired), old);
    const fs::path retired(*result.retired);
    EXPECT_EQ(retired.filename(), "Previous.app");
    EXPECT_EQ(retired.parent_path().parent_path(), fs::path(applications()));
    EXPECT_TRUE(std::regex_match(
        retired.parent_path().filename().string(),
        std::regex(R"(\.vessik-install-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
        << retired.parent_path().filename();
    struct stat staging{};
    ASSERT_EQ(::lstat(retired.parent_path().c_str(), &staging), 0);
    EXPECT_EQ(staging.st_mode & 07777, 0700u);
    EXPECT_EQ(stagingFolders(applications()).size(), 1u);
}

TEST_F(InstallInPlaceTest, neverDowngradesNorReplacesTheSameBuild) {
    struct Case {
        const char* name;
        std::function<void(const std::string& bundle)> alter;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"same build, same code", nullptr, "12"},
        {"same build, other code",
         [](const std::string& bundle) {
             std::ofstream(bundle + "/" + test::kResource) << "another resource";
             test::sealWith(bundle, test::productTeam());
         },
         "12"},
        {"newer build", nullptr, "13"},
    };
    for (const auto& testCase : cases) {
        fs::remove_all(applications());
        const auto copy = installCopy(build(testCase.version));
        if (testCase.alter) testCase.alter(copy);
        const Identity before = ConnectorInstallation::identity(installed());
        const auto result = ConnectorInstallation::prepare(m_source, destination());
        EXPECT_EQ(result.destination, installed()) << testCase.name;
        EXPECT_FALSE(result.retired) << testCase.name;
        EXPECT_FALSE(result.placed) << testCase.name;
        EXPECT_EQ(ConnectorInstallation::identity(installed()), before) << testCase.name;
        EXPECT_TRUE(stagingFolders(applications()).empty()) << testCase.name;
    }
}

TEST_F(InstallInPlaceTest, aCopyAtTheDestinationThatIsNotGenuineBlocks) {
    const auto unsealed = [] {
        test::BundleSpec spec = build("11");
        spec.seal = false;
        return spec;
    };
    const auto otherTeam = [] {
        test::BundleSpec spec = build("11");
        spec.key = test::secondTeam();
        spec.helperKey = test::secondTeam();
        return spec;
    };
    const auto adhoc = [] {
        test::BundleSpec spec = build("11");
        spec.key = std::nullopt;
        return spec;
    };
    for (const auto& [name, spec] : std::vector<std::pair<const char*, test::BundleSpec>>{
             {"unsigned", unsealed()}, {"other team", otherTeam()}, {"ad hoc", adhoc()}}) {
        fs::remove_all(applications());
        installCopy(spec);
        const auto before = test::readFile(installed() + "/Contents/Info.plist");
        EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination()); }), Failure::untrusted)
            << name;
        EXPECT_EQ(test::readFile(installed() + "/Contents/Info.plist"), before) << name;
        EXPECT_TRUE(stagingFolders(applications()).empty()) << name;
    }
}

// A copy that others could change after it was checked is not genuine: it is never installed, and
// an installed one is never replaced.
TEST_F(InstallInPlaceTest, aCopyThatOthersMayWriteOrThatSetsAnIdIsNeverInstalled) {
    struct Case {
        std::string item;  // relative to the bundle; empty for the bundle itself
        mode_t mode;
        mode_t usual;
    };
    const std::vector<Case> cases = {
        {"", 0777, 0755},
        {"", 02755, 0755},
        {test::kMainExecutable, 0777, 0755},
        {test::kMainExecutable, 04755, 0755},
        {"Contents/_CodeSignature/CodeResources", 0666, 0644},
    };
    for (const auto& testCase : cases) {
        const std::string name =
            (testCase.item.empty() ? "bundle" : testCase.item) + " " + std::to_string(testCase.mode);
        const auto at = [&](const std::string& bundle) {
            return testCase.item.empty() ? bundle : bundle + "/" + testCase.item;
        };
        fs::remove_all(applications());
        ASSERT_EQ(::chmod(at(m_source).c_str(), testCase.mode), 0);
        EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination()); }), Failure::untrusted)
            << name;
        EXPECT_FALSE(fs::exists(installed())) << name;
        ASSERT_EQ(::chmod(at(m_source).c_str(), testCase.usual), 0);

        installCopy(build("11"));
        ASSERT_EQ(::chmod(at(installed()).c_str(), testCase.mode), 0);
        EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination()); }), Failure::untrusted)
            << name << " installed";
        struct stat status{};
        ASSERT_EQ(::lstat(at(installed()).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, testCase.mode) << name << ": the installed copy stays untouched";
        EXPECT_TRUE(stagingFolders(applications()).empty()) << name;
    }
}

TEST_F(InstallInPlaceTest, theInstalledCopyItselfChangesNothingButMustBeGenuine) {
    installCopy(build("12"));
    const auto result = ConnectorInstallation::prepare(installed(), installed());
    EXPECT_EQ(result.destination, installed());
    EXPECT_FALSE(result.retired);
    EXPECT_FALSE(result.placed);
    EXPECT_TRUE(stagingFolders(applications()).empty());

    std::ofstream(installed() + "/" + test::kResource) << "tampered";
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(installed(), installed()); }), Failure::untrusted);
    EXPECT_EQ(failureOf([&] {
                  (void)ConnectorInstallation::prepare(m_dir.path() + "/Downloads/../Downloads/Vessik Connector.app",
                                                       m_source);
              }),
              -1)
        << "two forms of one path are the same location";
}

TEST_F(InstallInPlaceTest, aParentThatIsNotAPlainFolderIsUnsafe) {
    fs::create_directories(m_dir.file("elsewhere"));
    fs::create_directory_symlink(m_dir.file("elsewhere"), applications());
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, installed()); }), Failure::unsafePath);
    EXPECT_TRUE(fs::is_empty(m_dir.file("elsewhere")));
    fs::remove(applications());
    std::ofstream(applications()) << "a file";
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, installed()); }), -2)
        << "the folder cannot be made: a file-system error";
}

TEST_F(InstallInPlaceTest, aCopyAppearingMeanwhileIsNeverOverwritten) {
    const auto verify = [&](const std::string& bundle) {
        if (bundle.ends_with("/Previous.app") && !fs::exists(installed())) {
            fs::create_directories(installed());
            std::ofstream(installed() + "/marker") << "someone else's";
        }
        return ConnectorInstallation::identity(bundle);
    };
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination(), verify); }),
              Failure::installFailed);
    EXPECT_EQ(test::readFile(installed() + "/marker"), "someone else's");
    EXPECT_TRUE(stagingFolders(applications()).empty());
}

TEST_F(InstallInPlaceTest, aCopyReplacedBetweenTheChecksMakesItBusy) {
    installCopy(build("11"));
    bool replaced = false;
    const auto verify = [&](const std::string& bundle) {
        if (bundle.ends_with("/Previous.app") && !replaced) {
            replaced = true;
            std::ofstream(installed() + "/" + test::kResource) << "replaced meanwhile";
            test::sealWith(installed(), test::productTeam());
        }
        return ConnectorInstallation::identity(bundle);
    };
    const Identity before = ConnectorInstallation::identity(installed());
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination(), verify); }), Failure::busy);
    EXPECT_EQ(ConnectorInstallation::identity(installed()).build, before.build);
    EXPECT_EQ(test::readFile(installed() + "/" + test::kResource), "replaced meanwhile");
    EXPECT_TRUE(stagingFolders(applications()).empty());
}

TEST_F(InstallInPlaceTest, aStagedCopyThatDiffersFromItsSourceIsUntrusted) {
    const auto verify = [&](const std::string& bundle) {
        Identity identity = ConnectorInstallation::identity(bundle);
        if (bundle.ends_with("/Previous.app")) identity.codeHash[0] ^= 1;
        return identity;
    };
    EXPECT_EQ(failureOf([&] { (void)ConnectorInstallation::prepare(m_source, destination(), verify); }),
              Failure::untrusted);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_TRUE(stagingFolders(applications()).empty());
}

TEST_F(InstallInPlaceTest, anInstalledCopyInAnotherLetterCaseIsReplacedWhereItIs) {
    installCopy(build("11"), "vessik CONNECTOR.app");
    const auto target = destination();
    EXPECT_EQ(target, applications() + "/vessik CONNECTOR.app");
    const auto result = ConnectorInstallation::prepare(m_source, target);
    EXPECT_TRUE(result.retired);
    EXPECT_EQ(ConnectorInstallation::identity(applications() + "/vessik CONNECTOR.app").build, 12);
    EXPECT_FALSE(fs::exists(installed()));
}

}  // namespace
}  // namespace vessik
