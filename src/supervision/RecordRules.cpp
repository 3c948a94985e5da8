#include "supervision/RecordRules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/Unicode.h"

namespace vessik {

int64_t milliseconds(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

bool isIdForm(std::string_view text) {
    if (text.empty() || text.size() > 160) return false;
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text.front())) return false;
    for (const char c : text.substr(1)) {
        if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

namespace {

bool isTrimmedSpace(UChar32 c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

bool isNotBlank(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0 || !isTrimmedSpace(c)) return true;
    }
    return false;
}

bool isDisplayName(std::string_view utf8) {
    if (!isNotBlank(utf8)) return false;
    const auto count = unicode::graphemeCount(utf8);
    if (!count || *count > 120) return false;
    return !unicode::containsControlOrFormat(utf8);
}

}  // namespace vessik
