#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode facts over ICU.
namespace vessik::unicode {

bool isValidUtf8(std::string_view text);
// User-perceived characters (extended grapheme clusters); nullopt for invalid UTF-8.
std::optional<std::size_t> graphemeCount(std::string_view utf8);
// True when any code point is in category Cc (control) or Cf (format); invalid UTF-8 counts as true.
bool containsControlOrFormat(std::string_view utf8);
// The text decoded as UTF-8 with every invalid sequence replaced by U+FFFD, re-encoded.
std::string decodeLossy(std::string_view bytes);

}  // namespace vessik::unicode
