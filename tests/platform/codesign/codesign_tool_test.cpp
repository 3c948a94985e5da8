#include <filesystem>

#include <gtest/gtest.h>

#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

TEST(CodesignToolTest, exitStatusesFollowTheContract) {
    TempDir dir;
    const auto path = dir.file("tool");
    copyProgram("/bin/true", path);
    const auto key = productTeam();
    EXPECT_EQ(codesignTool({}), 64);
    EXPECT_EQ(codesignTool({"sign", path}), 64) << "no identifier, no key";
    EXPECT_EQ(codesignTool({"sign", "--identifier", "x", "--adhoc", "--key", key.key, "--chain", key.chain, path}), 64);
    EXPECT_EQ(codesignTool({"verify", path}), 65) << "unsigned";
    EXPECT_EQ(codesignTool({"sign", "--identifier", "x", "--key", key.key, "--chain", dir.file("missing"), path}), 74);
    EXPECT_EQ(codesignTool({"sign", "--identifier", "x", "--key", key.key, "--chain", key.chain, path}), 0);
    EXPECT_EQ(codesignTool({"verify", "--identifier", "x", "--team", VESSIK_TEST_TEAM_ID, path}), 0);
    EXPECT_EQ(codesignTool({"verify", "--identifier", "x", "--team", VESSIK_TEST_SECOND_TEAM_ID, path}), 65);
    EXPECT_EQ(codesignTool({"verify", "--anchor", dir.write("stranger.pem", strangerAnchorPem()), path}), 65);
    EXPECT_EQ(codesignTool({"verify", dir.file("missing")}), 74);
}

TEST(CodesignToolTest, refusesAKeyThatDoesNotMatchTheChain) {
    TempDir dir;
    const auto path = dir.file("tool");
    copyProgram("/bin/true", path);
    std::string errors;
    EXPECT_EQ(
        codesignTool({"sign", "--identifier", "x", "--key", productTeam().key, "--chain", secondTeam().chain, path},
                     &errors),
        74);
    EXPECT_NE(errors.find("not the key's"), std::string::npos) << errors;
}

}  // namespace
}  // namespace vessik::test
