#include <filesystem>

#include <gtest/gtest.h>

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::codesign {
namespace {

namespace fs = std::filesystem;

const Requirement kApplication{"com.tesmor.vessik.connector", std::string(makerTeamID())};

std::vector<std::string> executablesBelow(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const auto head = test::readFile(entry.path()).substr(0, 4);
        if (head == std::string("\x7f"
                                "ELF",
                                4))
            found.push_back(entry.path());
    }
    return found;
}

TEST(BuiltBundleTest, assembledBundleIsSignedAndVerifies) {
    const auto signature = CodeVerifier::maker().verify(VESSIK_BUILT_BUNDLE, kApplication);
    ASSERT_TRUE(signature) << describe(signature.error().code) << " " << signature.error().detail;
    // Every executable in it is signed by the maker, helpers under their component names.
    for (const auto& path : executablesBelow(VESSIK_BUILT_BUNDLE)) {
        const auto helper = CodeVerifier::maker().verifyFile(path);
        ASSERT_TRUE(helper) << path;
        EXPECT_EQ(helper->team, makerTeamID()) << path;
        const auto name = fs::path(path).filename().string();
        if (name == "node" || name == "ttyshuttle") {
            EXPECT_EQ(helper->identifier, name);
        } else if (name != "Vessik Connector") {
            EXPECT_EQ(helper->identifier, std::string(componentPrefix()) + name);
        }
    }
}

TEST(BuiltBundleTest, flippingOneByteOfAnyExecutableInACopyFailsVerification) {
    test::TempDir dir;
    const std::string copy = dir.file("Vessik Connector.app");
    fs::copy(VESSIK_BUILT_BUNDLE, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(CodeVerifier::maker().verify(copy, kApplication)) << "a faithful copy verifies";
    const auto executables = executablesBelow(copy);
    ASSERT_GE(executables.size(), 3u) << "the main executable, node and at least one helper";
    for (const auto& path : executables) {
        for (const long offset : {64L, -1L}) {
            test::flipByte(path, offset);
            EXPECT_FALSE(CodeVerifier::maker().verify(copy, kApplication)) << path << " at " << offset;
            test::flipByte(path, offset);
        }
    }
    EXPECT_TRUE(CodeVerifier::maker().verify(copy, kApplication)) << "restored";
}

}  // namespace
}  // namespace vessik::codesign
