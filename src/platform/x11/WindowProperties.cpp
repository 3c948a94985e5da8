/*
 * Turns raw property bytes into UTF-8 text or 32-bit words without touching the X server. The text
 * decoders first cut at a NUL, so nothing behind it reaches the result.
 */
#include "platform/x11/WindowProperties.h"

#include <cstring>

#include "common/Unicode.h"

namespace vessik::windowProperties {

namespace {

// Without a NUL, find() gives npos, the largest size, and min() keeps the whole text.
std::string_view untilNul(std::string_view bytes) { return bytes.substr(0, std::min(bytes.find('\0'), bytes.size())); }

void appendLatin1(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
}

}  // namespace

WindowClass decodeClass(std::string_view bytes) {
    const std::string_view instance = untilNul(bytes);
    // For "xterm\0XTerm\0" the rest starts at 6, behind the first NUL, and decodeLatin1 drops the
    // second one.
    const std::string_view rest =
        instance.size() < bytes.size() ? bytes.substr(instance.size() + 1) : std::string_view{};
    return {decodeLatin1(instance), decodeLatin1(rest)};
}

std::string decodeUtf8(std::string_view bytes) { return unicode::decodeLossy(untilNul(bytes)); }

std::string decodeLatin1(std::string_view bytes) {
    std::string out;
    appendLatin1(out, untilNul(bytes));
    return out;
}

std::vector<std::uint32_t> decodeWords(std::uint8_t format, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> words;
    if (format != 32) return words;
    // Leftover bytes are dropped: 10 bytes give 2 words.
    words.resize(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string desktopFileID(std::string_view hint) {
    const std::string text = decodeUtf8(hint);
    std::string_view id = text;
    if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
    constexpr std::string_view ending = ".desktop";
    // "/a/org.x.desktop" gives "org.x". A bare ".desktop" is kept, since removing the ending would
    // leave nothing.
    if (id.size() > ending.size() && id.substr(id.size() - ending.size()) == ending) id.remove_suffix(ending.size());
    return std::string(id);
}

}  // namespace vessik::windowProperties
