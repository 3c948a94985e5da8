#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode facts over ICU.
namespace vessik::unicode {

bool isValidUtf8(std::string_view text);
// User-perceived characters (extended grapheme clusters), each as UTF-8; nullopt for invalid UTF-8.
std::optional<std::vector<std::string>> graphemeClusters(std::string_view utf8);
std::optional<std::size_t> graphemeCount(std::string_view utf8);
// The first `count` user-perceived characters (the whole text when it is shorter); empty for
// invalid UTF-8.
std::string firstGraphemes(std::string_view utf8, std::size_t count);
// The code points of the text; every invalid sequence gives one U+FFFD.
std::vector<char32_t> codePoints(std::string_view utf8);
// Length in UTF-16 code units, counting each invalid sequence as one U+FFFD.
std::size_t utf16Length(std::string_view utf8);
// True when any code point is in category Cc (control) or Cf (format); invalid UTF-8 counts as true.
bool containsControlOrFormat(std::string_view utf8);
// The text decoded as UTF-8 with every invalid sequence replaced by U+FFFD, re-encoded.
std::string decodeLossy(std::string_view bytes);

}  // namespace vessik::unicode
