#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/codesign/RunningCode.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::codesign {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.tesmor.vessik.viewcaster";

class RunningCodeTest : public ::testing::Test {
protected:
    std::string program(const std::string& name, const std::optional<test::SigningKey>& key, bool sign = true) {
        const std::string path = m_dir.file(name);
        test::copyProgram("/bin/sleep", path);
        if (sign) test::signWith(path, kIdentifier, key);
        return path;
    }

    test::TempDir m_dir;
    CodeVerifier m_verifier{test::anchorPem()};
    RunningCode m_running{m_verifier};
};

TEST_F(RunningCodeTest, namesTheSignatureOfTheRunningCode) {
    const auto path = program("genuine", test::productTeam());
    test::RunningProgram process(path, {"30"});
    ASSERT_TRUE(test::waitUntilRunning(process.pid(), path));
    const auto running = m_running.check(process.pid());
    ASSERT_TRUE(running) << describe(running.error().code);
    EXPECT_EQ(running->signature.identifier, kIdentifier);
    EXPECT_EQ(running->signature.team, VESSIK_TEST_TEAM_ID);
    EXPECT_EQ(running->identity.pid, process.pid());
    EXPECT_FALSE(running->executableDeleted);
    // The cached answer is the same answer.
    const auto again = m_running.check(process.pid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signature.directoryHash, running->signature.directoryHash);
}

TEST_F(RunningCodeTest, unsignedAndForeignProcessesAreNotTrusted) {
    const auto unsignedPath = program("unsigned", std::nullopt, false);
    const auto strangerPath = program("stranger", test::strangerTeam());
    test::RunningProgram unsignedProcess(unsignedPath, {"30"});
    test::RunningProgram strangerProcess(strangerPath, {"30"});
    ASSERT_TRUE(test::waitUntilRunning(unsignedProcess.pid(), unsignedPath));
    ASSERT_TRUE(test::waitUntilRunning(strangerProcess.pid(), strangerPath));
    const auto first = m_running.check(unsignedProcess.pid());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, CodeSignErrc::notSigned);
    const auto second = m_running.check(strangerProcess.pid());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, CodeSignErrc::untrustedChain);
}

// What runs is checked, not what now lies at its path: both ways round.
TEST_F(RunningCodeTest, fileReplacedAfterStartIsNotWhatIsChecked) {
    const auto genuine = program("genuine", test::productTeam());
    const auto plain = program("plain", std::nullopt, false);
    test::RunningProgram unsignedProcess(plain, {"30"});
    ASSERT_TRUE(test::waitUntilRunning(unsignedProcess.pid(), plain));
    fs::copy_file(genuine, m_dir.file("genuine-copy"));
    fs::rename(m_dir.file("genuine-copy"), plain);  // a signed file now sits at its path
    const auto swapped = m_running.check(unsignedProcess.pid());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, CodeSignErrc::notSigned);

    test::RunningProgram signedProcess(genuine, {"30"});
    ASSERT_TRUE(test::waitUntilRunning(signedProcess.pid(), genuine));
    const auto before = m_running.check(signedProcess.pid());
    ASSERT_TRUE(before);
    test::copyProgram("/bin/true", m_dir.file("other"));
    fs::rename(m_dir.file("other"), genuine);  // an unsigned file now sits at its path
    const auto after = m_running.check(signedProcess.pid());
    ASSERT_TRUE(after) << describe(after.error().code);
    EXPECT_TRUE(after->executableDeleted);
    EXPECT_EQ(after->signature.directoryHash, before->signature.directoryHash);
}

TEST_F(RunningCodeTest, endedOrReusedPidIsGone) {
    const auto path = program("short", test::productTeam());
    test::RunningProgram process(path, {"30"});
    ASSERT_TRUE(test::waitUntilRunning(process.pid(), path));
    const auto running = m_running.check(process.pid());
    ASSERT_TRUE(running);

    // The same pid with another start time is another process: refused before anything is read.
    auto reused = running->identity;
    reused.startMicroseconds = (reused.startMicroseconds + 10000) % 1000000;
    reused.startSeconds -= 1;
    const auto stale = m_running.check(reused);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, CodeSignErrc::processGone);
    EXPECT_TRUE(m_running.check(running->identity));

    process.stop();
    const auto ended = m_running.check(running->identity);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, CodeSignErrc::processGone);
    EXPECT_FALSE(m_running.check(0));
    EXPECT_FALSE(m_running.check(-1));
}

TEST_F(RunningCodeTest, ownProcessIsCheckedLikeAnyOther) {
    // The test binary itself is not signed.
    const auto self = m_running.check(::getpid());
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().code, CodeSignErrc::notSigned);
}

}  // namespace
}  // namespace vessik::codesign
