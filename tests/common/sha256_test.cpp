#include "common/Sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Encoding.h"

namespace vessik {
namespace {

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180-2 examples and the NIST short-message vectors.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"\xbd", "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
    {"\xc9\x8c\x8e\x55", "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
};

TEST(Sha256, matchesKnownVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 40));
        EXPECT_EQ(Sha256::hex(v.message), v.digest);
        EXPECT_EQ(toHex(Sha256::digest(v.message)), v.digest);
        EXPECT_TRUE(encoding::isLowerHex(Sha256::hex(v.message), 64));
    }
}

TEST(Sha256, piecewiseUpdatesMatchOneShot) {
    std::string message;
    for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7);
    const Sha256Digest expected = Sha256::digest(message);
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 999u}) {
        SCOPED_TRACE(piece);
        Sha256 hash;
        for (std::size_t at = 0; at < message.size(); at += piece)
            hash.update(std::string_view(message).substr(at, piece));
        hash.update("");
        EXPECT_EQ(hash.finish(), expected);
    }
}

TEST(Sha256, refusesUseAfterFinish) {
    Sha256 hash;
    hash.update("abc");
    (void)hash.finish();
    EXPECT_THROW(hash.update("more"), std::logic_error);
    EXPECT_THROW((void)hash.finish(), std::logic_error);
}

}  // namespace
}  // namespace vessik
