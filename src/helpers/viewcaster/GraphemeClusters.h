#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik {

// The user-perceived characters of UTF-8 text, each as UTF-8; nullopt for invalid UTF-8.
std::optional<std::vector<std::string>> graphemeClusters(std::string_view utf8);
// The first `count` user-perceived characters (the whole text when it is shorter).
std::string firstGraphemes(std::string_view utf8, std::size_t count);
// Code points of valid UTF-8 text.
std::vector<char32_t> codePoints(std::string_view utf8);
// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

}  // namespace vessik
