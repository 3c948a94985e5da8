#include <functional>

#include <gtest/gtest.h>

#include "platform/codesign/SignatureBlock.h"

namespace vessik::codesign {
namespace {

SignatureBlock sampleBlock(bool adhoc) {
    CodeDirectory directory;
    directory.flags = adhoc ? uint32_t{kFlagAdhoc} : uint32_t{0};
    directory.codeLimit = 5;
    directory.codeHash = Sha256::digest("ELF!!");
    directory.identifier = "com.tesmor.vessik.solotoken";
    SignatureBlock block;
    block.codeDirectory = directory;
    block.codeDirectoryBytes = directory.encode();
    if (!adhoc) {
        block.signature = std::string(70, 's');
        block.certificates = {std::string(300, 'c')};
    }
    return block;
}

std::string fileWith(const SignatureBlock& block) {
    const std::string payload = block.encodePayload();
    return "ELF!!" + payload + encodeTrailer(payload.size());
}

TEST(SignatureBlockTest, readsBackWhatWasWritten) {
    for (const bool adhoc : {false, true}) {
        const auto block = readBlock(fileWith(sampleBlock(adhoc)));
        ASSERT_TRUE(block) << describe(block.error().code);
        EXPECT_EQ(block->codeDirectory.identifier, "com.tesmor.vessik.solotoken");
        EXPECT_EQ(block->codeDirectory.codeLimit, 5u);
        EXPECT_EQ(block->codeDirectory.adhoc(), adhoc);
        EXPECT_EQ(block->certificates.size(), adhoc ? 0u : 1u);
    }
}

TEST(SignatureBlockTest, fileWithoutTrailerIsUnsignedNotMalformed) {
    for (const std::string& file : {std::string(), std::string("ELF"), std::string(4096, 'x')}) {
        const auto block = readBlock(file);
        ASSERT_FALSE(block);
        EXPECT_EQ(block.error().code, CodeSignErrc::notSigned);
    }
}

// Every cut of a good block, and every claimed length, is refused as malformed: never read past.
TEST(SignatureBlockTest, refusesEveryTruncationOfTheBlock) {
    const auto block = sampleBlock(false);
    const std::string payload = block.encodePayload();
    for (std::size_t keep = 0; keep < payload.size(); ++keep) {
        const std::string file = "ELF!!" + payload.substr(0, keep) + encodeTrailer(keep);
        const auto read = readBlock(file);
        ASSERT_FALSE(read) << keep;
        EXPECT_EQ(read.error().code, CodeSignErrc::malformedBlock) << keep;
    }
}

TEST(SignatureBlockTest, refusesLengthsThatDoNotFit) {
    const std::string payload = sampleBlock(false).encodePayload();
    for (const uint64_t claimed : {uint64_t{0}, uint64_t{payload.size() + 6}, uint64_t{1} << 40, ~uint64_t{0}}) {
        const auto read = readBlock("ELF!!" + payload + encodeTrailer(claimed));
        ASSERT_FALSE(read) << claimed;
        EXPECT_EQ(read.error().code, CodeSignErrc::malformedBlock) << claimed;
    }
}

TEST(SignatureBlockTest, refusesInconsistentContents) {
    struct Case {
        const char* name;
        std::function<void(SignatureBlock&)> spoil;
    };
    const std::vector<Case> cases = {
        {"ad hoc flag with a certificate",
         [](SignatureBlock& b) {
             b.codeDirectory.flags |= kFlagAdhoc;
             b.codeDirectoryBytes = b.codeDirectory.encode();
         }},
        {"certificate without signature", [](SignatureBlock& b) { b.signature.clear(); }},
        {"unknown flag",
         [](SignatureBlock& b) {
             b.codeDirectory.flags |= 1u << 7;
             b.codeDirectoryBytes = b.codeDirectory.encode();
         }},
        {"empty identifier",
         [](SignatureBlock& b) {
             b.codeDirectory.identifier.clear();
             b.codeDirectoryBytes = b.codeDirectory.encode();
         }},
        {"NUL in identifier",
         [](SignatureBlock& b) {
             b.codeDirectory.identifier = std::string("a\0b", 3);
             b.codeDirectoryBytes = b.codeDirectory.encode();
         }},
        {"bytes after the code directory", [](SignatureBlock& b) { b.codeDirectoryBytes += "x"; }},
        {"nine certificates", [](SignatureBlock& b) { b.certificates.assign(9, std::string(10, 'c')); }},
        {"code limit elsewhere",
         [](SignatureBlock& b) {
             b.codeDirectory.codeLimit = 4;
             b.codeDirectoryBytes = b.codeDirectory.encode();
         }},
    };
    for (const auto& testCase : cases) {
        auto block = sampleBlock(false);
        testCase.spoil(block);
        const auto read = readBlock(fileWith(block));
        ASSERT_FALSE(read) << testCase.name;
        EXPECT_EQ(read.error().code, CodeSignErrc::malformedBlock) << testCase.name;
    }
}

}  // namespace
}  // namespace vessik::codesign
