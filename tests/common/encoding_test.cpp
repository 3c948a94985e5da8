#include "common/Encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace vessik::encoding {
namespace {

using namespace std::string_literals;

std::string allBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + 250) & 0xff);
    return bytes;
}

struct Vector {
    std::string bytes;
    std::string base64;
    std::string base64Url;
};

// RFC 4648 section 10, plus bytes that use the two alphabets' differing characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {"\x00\x00\x00"s, "AAAA", "AAAA"},
    {"\xff", "/w==", "_w"},
};

TEST(Base64, encodesAndDecodesKnownVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.base64);
        EXPECT_EQ(base64Encode(v.bytes), v.base64);
        EXPECT_EQ(base64Decode(v.base64), v.bytes);
        EXPECT_EQ(base64UrlEncode(v.bytes), v.base64Url);
        EXPECT_EQ(base64UrlDecode(v.base64Url), v.bytes);
    }
}

TEST(Base64, roundTripsEveryLengthAndByte) {
    for (std::size_t size = 0; size <= 300; ++size) {
        SCOPED_TRACE(size);
        const std::string bytes = allBytes(size);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
    }
}

TEST(Base64, decodeRefusesNonCanonicalText) {
    const std::string cases[] = {
        "Zg",     // missing padding
        "Zg=",    // short padding
        "Zg===",  // extra padding
        "Zm8==",  // padding on a 3-character group
        "Z===",   // impossible length before the padding
        "====",
        "Zh==",          // unused bits set
        "Zm9=",          // unused bits set
        "Zm9vYg==Zg==",  // padding in the middle
        "Zm=v",
        "Zm9v\n",
        " Zm9v",
        "Zm9 v",
        "Zm9v\r\nYmFy",
        "Zm9v-_-_",  // URL alphabet
        "Zm9v\0\0\0\0"s,
        "Zm9v====",
        "A",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(base64Decode(text), std::nullopt);
    }
}

TEST(Base64Url, decodeRefusesPaddingOtherAlphabetAndBadLengths) {
    const std::string cases[] = {
        "Zg==",      "Zm8=",   "+/+/",    "Zm9v/",
        "Zm9vY",  // remainder 1
        "A",
        "Zh",   // unused bits set
        "Zm9",  // unused bits set
        "Zm9v Zm9v", "Zm9v\n", "Zm9v\0"s,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(base64UrlDecode(text), std::nullopt);
    }
    // A 32-byte token is 43 characters.
    EXPECT_EQ(base64UrlEncode(std::string(32, '\x5a')).size(), 43u);
}

TEST(Hex, encodesLowerCaseAndDecodesOnlyCanonicalText) {
    EXPECT_EQ(hexEncode(""), "");
    EXPECT_EQ(hexEncode("\x00\x01\xab\xff"s), "0001abff");
    EXPECT_EQ(hexDecode("0001abff"), "\x00\x01\xab\xff"s);
    EXPECT_EQ(hexDecode(""), "");
    const std::string bytes = allBytes(256);
    EXPECT_EQ(hexDecode(hexEncode(bytes)), bytes);
    for (const char* text : {"0", "ABFF", "aBff", "0g", " 00", "00 ", "0x00", "-1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hexDecode(text), std::nullopt);
    }
}

TEST(Hex, isLowerHexChecksLengthAndDigits) {
    const std::string hash(64, 'a');
    EXPECT_TRUE(isLowerHex(hash, 64));
    EXPECT_TRUE(isLowerHex("0123456789abcdef", 16));
    EXPECT_TRUE(isLowerHex("", 0));
    EXPECT_FALSE(isLowerHex(hash, 63));
    EXPECT_FALSE(isLowerHex(hash + "0", 64));
    EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "A", 64));
    EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "g", 64));
    EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "\0"s, 64));
}

}  // namespace
}  // namespace vessik::encoding
