#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using Failure = ConnectorInstallation::Failure;

// The case of Failure thrown by identity(), or -1 for a value, -2 for another error.
int identityOutcome(const std::string& bundle, std::optional<ConnectorInstallation::Identity>* identity = nullptr) {
    try {
        const auto value = ConnectorInstallation::identity(bundle);
        if (identity) *identity = value;
        return -1;
    } catch (const Failure& failure) {
        return failure.value();
    } catch (...) {
        return -2;
    }
}

TEST(ConnectorInstallationTest, failureCasesKeepTheirOrder) {
    EXPECT_EQ(Failure::untrusted, 0);
    EXPECT_EQ(Failure::unsafePath, 1);
    EXPECT_EQ(Failure::busy, 2);
    EXPECT_EQ(Failure::installFailed, 3);
    EXPECT_EQ(Failure::applicationStillRunning, 4);
    EXPECT_EQ(ConnectorInstallation::teamID.size(), 10u);
}

TEST(ConnectorInstallationTest, genuineBundleHasItsBuildAndCodeHash) {
    test::TempDir dir;
    const auto bundle = test::makeBundle(dir.path(), "Vessik Connector.app");
    std::optional<ConnectorInstallation::Identity> identity;
    ASSERT_EQ(identityOutcome(bundle, &identity), -1);
    EXPECT_EQ(identity->build, 12);
    const auto main = codesign::CodeVerifier::maker().verifyFile(bundle + "/" + test::kMainExecutable);
    ASSERT_TRUE(main);
    EXPECT_EQ(identity->codeHash, std::string(reinterpret_cast<const char*>(main->directoryHash.data()), 32));
    // The same bytes elsewhere are the same identity.
    const auto copy = dir.file("Copy.app");
    fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::optional<ConnectorInstallation::Identity> copied;
    ASSERT_EQ(identityOutcome(copy, &copied), -1);
    EXPECT_EQ(copied, identity);
}

TEST(ConnectorInstallationTest, buildNumberMustBeAPositiveDecimal) {
    const std::vector<std::pair<std::string, int64_t>> accepted = {
        {"0012", 12}, {"1", 1}, {"9223372036854775807", INT64_MAX}};
    const std::vector<std::string> refused = {
        "0", "", "12a", "+12", " 12", "12 ", "-1", "1.0", "9223372036854775808", std::string(25, '9'), "00"};
    for (const auto& [version, build] : accepted) {
        test::TempDir dir;
        test::BundleSpec spec;
        spec.version = version;
        std::optional<ConnectorInstallation::Identity> identity;
        ASSERT_EQ(identityOutcome(test::makeBundle(dir.path(), "Vessik Connector.app", spec), &identity), -1)
            << version;
        EXPECT_EQ(identity->build, build) << version;
    }
    for (const auto& version : refused) {
        test::TempDir dir;
        test::BundleSpec spec;
        spec.version = version;
        EXPECT_EQ(identityOutcome(test::makeBundle(dir.path(), "Vessik Connector.app", spec)), Failure::untrusted)
            << "'" << version << "'";
    }
}

TEST(ConnectorInstallationTest, refusesWhatIsNotThisApplication) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& folder)> make;
    };
    const auto specWith = [](auto change) {
        test::BundleSpec spec;
        change(spec);
        return spec;
    };
    const std::vector<Case> cases = {
        {"upper-case extension", [](const std::string& f) { return test::makeBundle(f, "Vessik Connector.APP"); }},
        {"no extension", [](const std::string& f) { return test::makeBundle(f, "Vessik Connector"); }},
        {"only an extension", [](const std::string& f) { return test::makeBundle(f, ".app"); }},
        {"symbolic link to a genuine bundle",
         [](const std::string& f) {
             const auto bundle = test::makeBundle(f, "Real.app");
             fs::create_directory_symlink(bundle, f + "/Vessik Connector.app");
             return f + "/Vessik Connector.app";
         }},
        {"another bundle identifier",
         [&](const std::string& f) {
             return test::makeBundle(f, "Vessik Connector.app",
                                     specWith([](auto& s) { s.identifier = "com.tesmor.vessik.other"; }));
         }},
        {"another team",
         [&](const std::string& f) {
             return test::makeBundle(f, "Vessik Connector.app", specWith([](auto& s) {
                                         s.key = test::secondTeam();
                                         s.helperKey = test::secondTeam();
                                     }));
         }},
        {"ad hoc",
         [&](const std::string& f) {
             return test::makeBundle(f, "Vessik Connector.app", specWith([](auto& s) { s.key = std::nullopt; }));
         }},
        {"nested helper of another team",
         [&](const std::string& f) {
             return test::makeBundle(f, "Vessik Connector.app",
                                     specWith([](auto& s) { s.helperKey = test::secondTeam(); }));
         }},
        {"modified resource",
         [](const std::string& f) {
             const auto bundle = test::makeBundle(f, "Vessik Connector.app");
             std::ofstream(bundle + "/" + test::kResource) << "changed";
             return bundle;
         }},
        {"version not a string",
         [](const std::string& f) {
             const auto bundle = test::makeBundle(f, "Vessik Connector.app");
             std::string plist = test::infoPlist("com.tesmor.vessik.connector", "12");
             plist.replace(plist.find("<string>12</string>"), 19, "<integer>12</integer>");
             std::ofstream(bundle + "/Contents/Info.plist") << plist;
             test::sealWith(bundle, test::productTeam());
             return bundle;
         }},
        {"property list that is not a dictionary",
         [](const std::string& f) {
             const auto bundle = test::makeBundle(f, "Vessik Connector.app");
             std::ofstream(bundle + "/Contents/Info.plist")
                 << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
             return bundle;
         }},
        {"a file, not a folder",
         [](const std::string& f) {
             std::ofstream(f + "/File.app") << "x";
             return f + "/File.app";
         }},
        {"nothing there", [](const std::string& f) { return f + "/Missing.app"; }},
    };
    for (const auto& testCase : cases) {
        test::TempDir dir;
        EXPECT_EQ(identityOutcome(testCase.make(dir.path())), Failure::untrusted) << testCase.name;
    }
}

TEST(ConnectorInstallationTest, unreadableInfoPlistIsTheReadErrorNotUntrusted) {
    test::TempDir dir;
    fs::create_directories(dir.file("Empty.app/Contents"));
    try {
        (void)ConnectorInstallation::identity(dir.file("Empty.app"));
        FAIL() << "a bundle without Info.plist has no identity";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    const auto bundle = test::makeBundle(dir.path(), "Garbage.app");
    std::ofstream(bundle + "/Contents/Info.plist") << "\x01\x02 not a property list {{{";
    try {
        (void)ConnectorInstallation::identity(bundle);
        FAIL() << "garbage parsed";
    } catch (const Failure&) {
        FAIL() << "a parse error is not turned into untrusted";
    } catch (const std::runtime_error&) {}
}

TEST(ConnectorInstallationTest, sameLocationComparesStandardFormsThenFiles) {
    test::TempDir dir;
    const auto file = dir.write("a", "x");
    ASSERT_EQ(::link(file.c_str(), dir.file("hard").c_str()), 0);
    fs::create_symlink(file, dir.file("soft"));
    dir.write("b", "x");
    EXPECT_TRUE(ConnectorInstallation::sameLocation(dir.path() + "/./a", file));
    EXPECT_TRUE(ConnectorInstallation::sameLocation(dir.path() + "/sub/../a", file));
    EXPECT_TRUE(ConnectorInstallation::sameLocation(dir.path() + "/", dir.path()));
    EXPECT_TRUE(ConnectorInstallation::sameLocation(dir.file("hard"), file));
    EXPECT_FALSE(ConnectorInstallation::sameLocation(dir.file("soft"), file)) << "a link is its own object";
    EXPECT_FALSE(ConnectorInstallation::sameLocation(dir.file("b"), file));
    EXPECT_TRUE(ConnectorInstallation::sameLocation("/nonexistent/x", "/nonexistent/./x"));
    EXPECT_FALSE(ConnectorInstallation::sameLocation("/nonexistent/x", "/nonexistent/y"));
    EXPECT_FALSE(ConnectorInstallation::sameLocation("/nonexistent/x", file));
}

TEST(ConnectorInstallationTest, trustsOnlyTheGenuineApplicationProcess) {
    test::TempDir dir;
    const auto bundle = test::makeBundle(dir.path(), "Vessik Connector.app");
    const auto program = [&](const std::string& name, const std::string& identifier,
                             const std::optional<test::SigningKey>& key) {
        const auto path = dir.file(name);
        test::copyProgram("/bin/sleep", path);
        test::signWith(path, identifier, key);
        return path;
    };
    struct Case {
        const char* name;
        std::string path;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"bundle's main executable", bundle + "/" + test::kMainExecutable, true},
        {"bundle's helper", bundle + "/" + test::kHelper, false},
        {"ad hoc as the application", program("adhoc", ConnectorInstallation::bundleID, std::nullopt), false},
        {"another team as the application", program("other", ConnectorInstallation::bundleID, test::secondTeam()),
         false},
        {"another anchor as the application",
         program("stranger", ConnectorInstallation::bundleID, test::strangerTeam()), false},
    };
    for (const auto& testCase : cases) {
        test::RunningProgram process(testCase.path, {"30"});
        ASSERT_TRUE(test::waitUntilRunning(process.pid(), testCase.path)) << testCase.name;
        EXPECT_EQ(ConnectorInstallation::trustedRunningInterface(process.pid()), testCase.trusted) << testCase.name;
        EXPECT_EQ(ConnectorInstallation::trustedRunningInterface(process.pid()), testCase.trusted)
            << testCase.name << " cached";
        const pid_t pid = process.pid();
        process.stop();
        EXPECT_FALSE(ConnectorInstallation::trustedRunningInterface(pid)) << testCase.name << " ended";
    }
    EXPECT_FALSE(ConnectorInstallation::trustedRunningInterface(::getpid()));
    EXPECT_FALSE(ConnectorInstallation::trustedRunningInterface(0));
    EXPECT_FALSE(ConnectorInstallation::trustedRunningInterface(-1));
}

}  // namespace
}  // namespace vessik
