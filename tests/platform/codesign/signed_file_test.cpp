#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::codesign {
namespace {

using test::SigningKey;

constexpr const char* kIdentifier = "com.tesmor.vessik.jobsentry";

class SignedFileTest : public ::testing::Test {
protected:
    std::string signedCopy(const std::string& name, const std::optional<SigningKey>& key) {
        const std::string path = m_dir.file(name);
        test::copyProgram("/bin/true", path);
        test::signWith(path, kIdentifier, key);
        return path;
    }

    test::TempDir m_dir;
    CodeVerifier m_verifier{test::anchorPem()};
    Requirement m_requirement{kIdentifier, VESSIK_TEST_TEAM_ID};
};

TEST_F(SignedFileTest, genuineFileNamesItsIdentifierAndTeam) {
    const auto path = signedCopy("genuine", test::productTeam());
    const auto signature = m_verifier.verify(path, m_requirement);
    ASSERT_TRUE(signature) << describe(signature.error().code) << " " << signature.error().detail;
    EXPECT_EQ(signature->identifier, kIdentifier);
    EXPECT_EQ(signature->team, VESSIK_TEST_TEAM_ID);
    EXPECT_FALSE(signature->adhoc);
    EXPECT_FALSE(signature->sealed);
}

TEST_F(SignedFileTest, signedProgramStillRuns) {
    const auto path = signedCopy("runs", test::productTeam());
    EXPECT_EQ(std::system(("'" + path + "'").c_str()), 0);
}

TEST_F(SignedFileTest, refusesEachWayOfNotBeingGenuine) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        CodeSignErrc expected;
    };
    const std::vector<Case> cases = {
        {"another team", [&] { return signedCopy("other", test::secondTeam()); }, CodeSignErrc::teamMismatch},
        {"ad hoc", [&] { return signedCopy("adhoc", std::nullopt); }, CodeSignErrc::adhoc},
        {"another anchor", [&] { return signedCopy("stranger", test::strangerTeam()); }, CodeSignErrc::untrustedChain},
        {"unsigned",
         [&] {
             test::copyProgram("/bin/true", m_dir.file("unsigned"));
             return m_dir.file("unsigned");
         },
         CodeSignErrc::notSigned},
        {"one byte of code changed",
         [&] {
             const auto path = signedCopy("changed", test::productTeam());
             test::flipByte(path, 200);
             return path;
         },
         CodeSignErrc::codeModified},
        {"another identifier",
         [&] {
             const std::string path = m_dir.file("renamed");
             test::copyProgram("/bin/true", path);
             test::signWith(path, "com.tesmor.vessik.handoffscope", test::productTeam());
             return path;
         },
         CodeSignErrc::identifierMismatch},
    };
    for (const auto& testCase : cases) {
        const auto result = m_verifier.verify(testCase.make(), m_requirement);
        ASSERT_FALSE(result) << testCase.name;
        EXPECT_EQ(result.error().code, testCase.expected) << testCase.name << ": " << describe(result.error().code);
    }
}

TEST_F(SignedFileTest, adhocSignatureIsValidButCarriesNoTeam) {
    const auto signature = m_verifier.verifyFile(signedCopy("adhoc", std::nullopt));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(signature->adhoc);
    EXPECT_TRUE(signature->team.empty());
}

// Damage anywhere in the block: a clear failure, never a crash and never a pass.
TEST_F(SignedFileTest, damagedBlockFailsClearly) {
    const auto original = test::readFile(signedCopy("damaged", test::productTeam()));
    const auto block = readBlock(original);
    ASSERT_TRUE(block);
    const std::size_t start = static_cast<std::size_t>(block->codeDirectory.codeLimit);
    std::vector<std::pair<std::string, std::string>> variants;
    for (std::size_t at = start; at < original.size(); at += 7) {
        std::string copy = original;
        copy[at] = static_cast<char>(copy[at] ^ 0x5a);
        variants.emplace_back("byte " + std::to_string(at - start), copy);
    }
    for (const std::size_t cut : {std::size_t{1}, std::size_t{16}, std::size_t{17}, original.size() - start}) {
        variants.emplace_back("cut " + std::to_string(cut), original.substr(0, original.size() - cut));
    }
    std::string garbage = original.substr(0, start);
    for (std::size_t i = start; i + kTrailerSize < original.size(); ++i) garbage += static_cast<char>(i * 131 + 7);
    garbage += original.substr(original.size() - kTrailerSize);
    variants.emplace_back("garbage payload", garbage);

    for (const auto& [name, bytes] : variants) {
        const auto path = m_dir.write("variant", bytes, 0755);
        const auto result = m_verifier.verify(path, m_requirement);
        EXPECT_FALSE(result) << name;
    }
}

TEST_F(SignedFileTest, resigningReplacesTheOldSignature) {
    const auto path = signedCopy("twice", test::secondTeam());
    const auto size = std::filesystem::file_size(path);
    test::signWith(path, kIdentifier, test::productTeam());
    EXPECT_TRUE(m_verifier.verify(path, m_requirement));
    EXPECT_LT(std::filesystem::file_size(path), size + 64) << "the old block was kept";
}

TEST_F(SignedFileTest, anchorThatCannotBeReadTrustsNothing) {
    const CodeVerifier broken("not a certificate");
    EXPECT_FALSE(broken.valid());
    const auto result = broken.verify(signedCopy("any", test::productTeam()), m_requirement);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CodeSignErrc::untrustedChain);
}

}  // namespace
}  // namespace vessik::codesign
