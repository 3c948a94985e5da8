#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vessik {

// Decoders of the window properties that other clients set, so every byte is outside input:
// a title may be any bytes, a list may be cut short. Each answer is valid UTF-8.
namespace windowProperties {

struct WindowClass {
    std::string instance;  // res_name
    std::string name;      // res_class
};

// WM_CLASS: two NUL-terminated Latin-1 strings; a missing second string is empty.
WindowClass decodeClass(std::string_view bytes);
// A UTF8_STRING property (_NET_WM_NAME, _GTK_APPLICATION_ID, ...): up to the first NUL, with
// every invalid sequence replaced by U+FFFD.
std::string decodeUtf8(std::string_view bytes);
// A STRING property (WM_NAME): Latin-1, up to the first NUL.
std::string decodeLatin1(std::string_view bytes);
// 32-bit items (CARDINAL, ATOM, WINDOW) as the server hands them: format 32 means host order;
// any other format gives nothing.
std::vector<std::uint32_t> decodeWords(std::uint8_t format, std::span<const std::uint8_t> bytes);
// A desktop-file hint: its id without a ".desktop" ending or any folder in front.
std::string desktopFileID(std::string_view hint);

}  // namespace windowProperties

}  // namespace vessik
