#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/codesign/BundleSeal.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::codesign {
namespace {

namespace fs = std::filesystem;

class SignedBundleTest : public ::testing::Test {
protected:
    std::string bundle(const test::BundleSpec& spec = {}) {
        return test::makeBundle(m_dir.path(), "Vessik Connector.app", spec);
    }
    std::string at(const std::string& bundlePath, const char* relative) { return bundlePath + "/" + relative; }

    test::TempDir m_dir;
    CodeVerifier m_verifier{test::anchorPem()};
    Requirement m_requirement{"com.tesmor.vessik.connector", VESSIK_TEST_TEAM_ID};
};

TEST_F(SignedBundleTest, genuineBundleVerifiesWithItsMainExecutablesHash) {
    const auto path = bundle();
    const auto signature = m_verifier.verify(path, m_requirement);
    ASSERT_TRUE(signature) << describe(signature.error().code) << " " << signature.error().detail;
    EXPECT_TRUE(signature->sealed);
    const auto mainOnly = m_verifier.verifyFile(at(path, test::kMainExecutable));
    ASSERT_TRUE(mainOnly);
    EXPECT_EQ(signature->directoryHash, mainOnly->directoryHash);
}

TEST_F(SignedBundleTest, refusesEveryChangeAfterSealing) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        CodeSignErrc expected;
    };
    const std::vector<Case> cases = {
        {"resource added", [](const std::string& b) { std::ofstream(b + "/Contents/Resources/extra.txt") << "x"; },
         CodeSignErrc::resourcesModified},
        {"hidden resource added", [](const std::string& b) { std::ofstream(b + "/Contents/.hidden") << "x"; },
         CodeSignErrc::resourcesModified},
        {"empty folder added", [](const std::string& b) { fs::create_directory(b + "/Contents/Plugins"); },
         CodeSignErrc::resourcesModified},
        {"resource removed", [](const std::string& b) { fs::remove(b + "/" + test::kResource); },
         CodeSignErrc::resourcesModified},
        {"resource changed", [](const std::string& b) { std::ofstream(b + "/" + test::kResource) << "other text\n"; },
         CodeSignErrc::resourcesModified},
        {"resource made executable", [](const std::string& b) { ::chmod((b + "/" + test::kResource).c_str(), 0755); },
         CodeSignErrc::resourcesModified},
        {"Info.plist changed",
         [](const std::string& b) {
             std::ofstream(b + "/Contents/Info.plist") << test::infoPlist("com.tesmor.vessik.connector", "99");
         },
         CodeSignErrc::resourcesModified},
        {"symlink retargeted",
         [](const std::string& b) {
             fs::remove(b + "/" + test::kLink);
             fs::create_directory_symlink("runtime/connector", b + "/" + test::kLink);
         },
         CodeSignErrc::resourcesModified},
        {"symlink pointing outside",
         [](const std::string& b) {
             fs::remove(b + "/" + test::kLink);
             fs::create_directory_symlink("../../..", b + "/" + test::kLink);
         },
         CodeSignErrc::unsafeSymlink},
        {"absolute symlink",
         [](const std::string& b) {
             fs::remove(b + "/" + test::kLink);
             fs::create_directory_symlink(b + "/Contents/Resources/runtime", b + "/" + test::kLink);
         },
         CodeSignErrc::unsafeSymlink},
        {"one byte of the main executable",
         [](const std::string& b) { test::flipByte(b + "/" + test::kMainExecutable, 300); },
         CodeSignErrc::codeModified},
        {"one byte of a helper", [](const std::string& b) { test::flipByte(b + "/" + test::kHelper, 300); },
         CodeSignErrc::resourcesModified},
        {"seal edited", [](const std::string& b) { std::ofstream(b + "/" + kSealPath, std::ios::app) << " "; },
         CodeSignErrc::resourcesModified},
        {"seal removed", [](const std::string& b) { fs::remove(b + "/" + kSealPath); }, CodeSignErrc::sealMissing},
        {"main executable replaced by a link",
         [](const std::string& b) {
             fs::rename(b + "/" + test::kMainExecutable, b + "/Contents/MacOS/real");
             fs::create_symlink("real", b + "/" + test::kMainExecutable);
         },
         CodeSignErrc::notBundle},
        {"FIFO added", [](const std::string& b) { ::mkfifo((b + "/Contents/Resources/pipe").c_str(), 0644); },
         CodeSignErrc::unsupportedFile},
    };
    for (const auto& testCase : cases) {
        test::TempDir scratch;
        const auto path = test::makeBundle(scratch.path(), "Vessik Connector.app");
        testCase.change(path);
        const auto result = m_verifier.verify(path, m_requirement);
        ASSERT_FALSE(result) << testCase.name;
        EXPECT_EQ(result.error().code, testCase.expected)
            << testCase.name << ": " << describe(result.error().code) << " " << result.error().detail;
    }
}

TEST_F(SignedBundleTest, namesTheFileThatChanged) {
    const auto path = bundle();
    fs::remove(path + "/" + test::kResource);
    const auto result = m_verifier.verifyBundle(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, test::kResource);
}

TEST_F(SignedBundleTest, refusesBundlesSignedByOthers) {
    struct Case {
        const char* name;
        test::BundleSpec spec;
        CodeSignErrc expected;
    };
    test::BundleSpec otherTeam;
    otherTeam.key = test::secondTeam();
    otherTeam.helperKey = test::secondTeam();
    test::BundleSpec adhoc;
    adhoc.key = std::nullopt;
    adhoc.helperKey = std::nullopt;
    test::BundleSpec stranger;
    stranger.key = test::strangerTeam();
    test::BundleSpec nestedOtherTeam;
    nestedOtherTeam.helperKey = test::secondTeam();
    test::BundleSpec nestedAdhoc;
    nestedAdhoc.helperKey = std::nullopt;
    test::BundleSpec unsealed;
    unsealed.seal = false;
    const std::vector<Case> cases = {
        {"another team", otherTeam, CodeSignErrc::teamMismatch},
        {"ad hoc", adhoc, CodeSignErrc::adhoc},
        {"another anchor", stranger, CodeSignErrc::untrustedChain},
        {"nested executable of another team", nestedOtherTeam, CodeSignErrc::nestedCode},
        {"nested executable ad hoc", nestedAdhoc, CodeSignErrc::nestedCode},
        {"never sealed", unsealed, CodeSignErrc::notSigned},
    };
    for (const auto& testCase : cases) {
        test::TempDir scratch;
        const auto path = test::makeBundle(scratch.path(), "Vessik Connector.app", testCase.spec);
        const auto result = m_verifier.verify(path, m_requirement);
        ASSERT_FALSE(result) << testCase.name;
        EXPECT_EQ(result.error().code, testCase.expected) << testCase.name << ": " << describe(result.error().code);
    }
}

TEST_F(SignedBundleTest, unsignedNestedExecutableIsRefusedEvenWhenSealed) {
    const auto path = bundle();
    test::copyProgram("/bin/true", path + "/Contents/Resources/runtime/connector/native/stray");
    test::sealWith(path, test::productTeam());
    const auto result = m_verifier.verify(path, m_requirement);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CodeSignErrc::nestedCode);
    EXPECT_NE(result.error().detail.find("stray"), std::string::npos);
}

TEST_F(SignedBundleTest, helperChangedAndResealedIsRefusedByItsOwnSignature) {
    const auto path = bundle();
    test::flipByte(path + "/" + test::kHelper, 300);
    test::sealWith(path, test::productTeam());
    const auto result = m_verifier.verify(path, m_requirement);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CodeSignErrc::nestedCode);
    EXPECT_NE(result.error().detail.find("code modified"), std::string::npos) << result.error().detail;
}

// Without the nested-code check the seal still covers every byte, but a helper of another
// team is accepted.
TEST_F(SignedBundleTest, defaultValidationLeavesNestedTeamsAlone) {
    test::BundleSpec spec;
    spec.helperKey = test::secondTeam();
    const auto path = bundle(spec);
    EXPECT_TRUE(m_verifier.verify(path, m_requirement, Validation{false}));
    test::flipByte(path + "/" + test::kHelper, 300);
    EXPECT_FALSE(m_verifier.verify(path, m_requirement, Validation{false}));
}

TEST_F(SignedBundleTest, sealingRefusesALinkThatLeavesTheBundle) {
    const auto path = bundle();
    fs::create_symlink("/etc/passwd", path + "/Contents/Resources/passwd");
    std::string errors;
    EXPECT_EQ(test::codesignTool({"seal", "--key", test::productTeam().key, "--chain", test::productTeam().chain, path},
                                 &errors),
              65);
    EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;
}

// Modes outside the seal (the bundle, the seal file, the main executable) and sealed ones alike:
// nothing that group or others may write, nothing set-id. Private modes still verify.
TEST_F(SignedBundleTest, refusesModesThatLetOthersWriteOrSetAnId) {
    struct Case {
        const char* item;  // relative to the bundle; empty for the bundle itself
        mode_t mode;
        std::optional<CodeSignErrc> expected;
    };
    const std::vector<Case> cases = {
        {test::kMainExecutable, 0777, CodeSignErrc::unsafeMode},
        {test::kMainExecutable, 04755, CodeSignErrc::unsafeMode},
        {test::kMainExecutable, 0775, CodeSignErrc::unsafeMode},
        {kSealPath, 0666, CodeSignErrc::unsafeMode},
        {kSealPath, 0664, CodeSignErrc::unsafeMode},
        {"", 0777, CodeSignErrc::unsafeMode},
        {"", 02755, CodeSignErrc::unsafeMode},
        {"", 0757, CodeSignErrc::unsafeMode},
        {"Contents/_CodeSignature", 01777, CodeSignErrc::unsafeMode},
        {test::kHelper, 06755, CodeSignErrc::unsafeMode},
        {test::kResource, 0646, CodeSignErrc::unsafeMode},
        {test::kMainExecutable, 0700, std::nullopt},
        {kSealPath, 0600, std::nullopt},
        {"", 0700, std::nullopt},
    };
    for (const auto& testCase : cases) {
        test::TempDir scratch;
        const auto path = test::makeBundle(scratch.path(), "Vessik Connector.app");
        const std::string item = *testCase.item ? path + "/" + testCase.item : path;
        ASSERT_EQ(::chmod(item.c_str(), testCase.mode), 0);
        const std::string name =
            std::string(*testCase.item ? testCase.item : "bundle") + " " + std::to_string(testCase.mode);
        const auto result = m_verifier.verify(path, m_requirement, Validation{true});
        if (!testCase.expected) {
            EXPECT_TRUE(result) << name << ": " << describe(result.error().code) << " " << result.error().detail;
            continue;
        }
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, *testCase.expected) << name << ": " << describe(result.error().code);
        EXPECT_EQ(result.error().detail, *testCase.item ? testCase.item : "bundle") << name;
    }
}

TEST_F(SignedBundleTest, sealingRefusesAModeThatLetsOthersWrite) {
    for (const char* item : {"", test::kMainExecutable, test::kResource, "Contents/Resources"}) {
        test::TempDir scratch;
        test::BundleSpec unsealed;
        unsealed.seal = false;
        const auto path = test::makeBundle(scratch.path(), "Vessik Connector.app", unsealed);
        ASSERT_EQ(::chmod((*item ? path + "/" + item : path).c_str(), 0775), 0);
        std::string errors;
        EXPECT_EQ(test::codesignTool(
                      {"seal", "--key", test::productTeam().key, "--chain", test::productTeam().chain, path}, &errors),
                  65)
            << item;
        EXPECT_NE(errors.find("writable by group or others"), std::string::npos) << errors;
    }
}

// Links are followed through the links on their way, as the kernel follows them: ".." after a
// link climbs from where the link leads. Chains that stay inside are kept.
TEST_F(SignedBundleTest, linksAreFollowedThroughOtherLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // in Contents/Resources: name, target
        bool inside;
    };
    const std::vector<Case> cases = {
        {"a chain that climbs out", {{"a/y", "../b"}, {"z", "a/y/../../../../outside"}}, false},
        {"a chain through a folder link", {{"up", "../.."}, {"w", "up/.."}}, false},
        {"a loop", {{"l1", "l2"}, {"l2", "l1"}}, false},
        {"a chain that stays inside", {{"a/y", "../b"}, {"w", "a/y/../notes.txt"}}, true},
        {"a link to the bundle itself", {{"top", "../.."}}, true},
        {"a dangling link", {{"gone", "missing/file"}}, true},
    };
    for (const auto& testCase : cases) {
        for (const bool beforeSealing : {true, false}) {
            test::TempDir scratch;
            test::BundleSpec spec;
            spec.seal = !beforeSealing;
            const auto path = test::makeBundle(scratch.path(), "Vessik Connector.app", spec);
            const std::string resources = path + "/Contents/Resources/";
            fs::create_directories(resources + "a");
            fs::create_directories(resources + "b");
            for (const auto& [name, target] : testCase.links) fs::create_symlink(target, resources + name);
            const std::string label =
                std::string(testCase.name) + (beforeSealing ? ", then sealed" : ", after sealing");
            if (beforeSealing) {
                std::string errors;
                const int status = test::codesignTool(
                    {"seal", "--key", test::productTeam().key, "--chain", test::productTeam().chain, path}, &errors);
                if (testCase.inside) {
                    ASSERT_EQ(status, 0) << label << ": " << errors;
                    const auto result = m_verifier.verify(path, m_requirement, Validation{true});
                    EXPECT_TRUE(result) << label << ": " << describe(result.error().code) << " "
                                        << result.error().detail;
                } else {
                    EXPECT_EQ(status, 65) << label;
                    EXPECT_NE(errors.find("symbolic link leaves the bundle"), std::string::npos) << label << errors;
                }
                continue;
            }
            const auto result = m_verifier.verify(path, m_requirement, Validation{true});
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error().code,
                      testCase.inside ? CodeSignErrc::resourcesModified : CodeSignErrc::unsafeSymlink)
                << label << ": " << describe(result.error().code) << " " << result.error().detail;
        }
    }
}

// Each link is followed on disk, so the walk over all links of a bundle is bounded as a whole: a
// bundle of many links that each wind a long way is refused instead of stalling the check.
TEST_F(SignedBundleTest, aBundleOfManyWindingLinksIsRefused) {
    test::BundleSpec unsealed;
    unsealed.seal = false;
    const auto path = test::makeBundle(m_dir.path(), "Vessik Connector.app", unsealed);
    const std::string resources = path + "/Contents/Resources/";
    fs::create_directories(resources + "d");
    std::string winding;
    for (int i = 0; i < 800; ++i) winding += "d/../";
    fs::create_symlink(winding + "notes.txt", resources + "winding");
    for (int i = 0; i < 700; ++i) fs::create_symlink("winding", resources + "l" + std::to_string(i));
    std::string errors;
    EXPECT_EQ(test::codesignTool({"seal", "--key", test::productTeam().key, "--chain", test::productTeam().chain, path},
                                 &errors),
              65);
    EXPECT_NE(errors.find("symbolic link leaves the bundle"), std::string::npos) << errors;
}

}  // namespace
}  // namespace vessik::codesign
