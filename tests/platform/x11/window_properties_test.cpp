/*
 * Checks the decoders that turn property bytes written by other clients into text, class names, a
 * desktop file id and 32-bit words, including malformed input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/WindowProperties.h"

namespace vessik::test {
namespace {

TEST(WindowPropertiesTest, decodesOtherClientsBytesIntoValidText) {
    // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so only 0xC3 becomes U+FFFD.
    EXPECT_EQ(windowProperties::decodeUtf8("Painter \xC3\x28 窗口"), "Painter \uFFFD( 窗口");
    EXPECT_EQ(windowProperties::decodeUtf8(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(windowProperties::decodeLatin1("caf\xE9"), "café");
    const auto both = windowProperties::decodeClass(std::string("konsole\0Konsole\0", 16));
    EXPECT_EQ(both.instance, "konsole");
    EXPECT_EQ(both.name, "Konsole");
    EXPECT_EQ(windowProperties::decodeClass("only").name, "");
    EXPECT_EQ(windowProperties::desktopFileID("/usr/share/applications/org.kde.kate.desktop"), "org.kde.kate");
    // Nine bytes hold two whole words; the ninth byte is dropped.
    const std::uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_EQ(windowProperties::decodeWords(32, bytes), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(windowProperties::decodeWords(8, bytes).empty());
}

}  // namespace
}  // namespace vessik::test
