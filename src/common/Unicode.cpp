#include "common/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>

namespace vessik::unicode {

namespace {

// One step of UTF-8 decoding. A failed step reports the maximal subpart of an ill-formed
// sequence (at least one byte), so that a lossy decoder emits one U+FFFD per subpart.
struct Step {
    char32_t codePoint;  // meaningful only when valid
    std::size_t length;
    bool valid;
};

bool isTrail(uint8_t byte) { return (byte & 0xC0) == 0x80; }

Step decodeAt(std::string_view text, std::size_t at) {
    const auto byteAt = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byteAt(at);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    char32_t codePoint = 0;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    uint8_t secondLow = 0x80;
    uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return {0, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {0, i, false};
        const uint8_t byte = byteAt(at + i);
        const bool fits = i == 1 ? byte >= secondLow && byte <= secondHigh : isTrail(byte);
        if (!fits) return {0, i, false};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    return {codePoint, length, true};
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextClose {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Step step = decodeAt(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

namespace {

// Calls `boundary` with the byte offset of every grapheme cluster's end, in order. False when
// the text is not UTF-8 or ICU cannot break it.
template <class OnBoundary>
bool forEachGraphemeEnd(std::string_view utf8, OnBoundary&& boundary) {
    if (!isValidUtf8(utf8)) return false;
    if (utf8.empty()) return true;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextClose> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return false;
    std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return false;
    ubrk_setUText(iterator.get(), text.get(), &status);
    if (U_FAILURE(status)) return false;

    // Over UTF-8 text the iterator's native indexes are byte offsets.
    ubrk_first(iterator.get());
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE; end = ubrk_next(iterator.get())) {
        if (!boundary(static_cast<std::size_t>(end))) break;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> graphemeClusters(std::string_view utf8) {
    std::vector<std::string> clusters;
    std::size_t start = 0;
    const bool ok = forEachGraphemeEnd(utf8, [&](std::size_t end) {
        clusters.emplace_back(utf8.substr(start, end - start));
        start = end;
        return true;
    });
    if (!ok) return std::nullopt;
    return clusters;
}

std::optional<std::size_t> graphemeCount(std::string_view utf8) {
    std::size_t count = 0;
    if (!forEachGraphemeEnd(utf8, [&](std::size_t) { return ++count, true; })) return std::nullopt;
    return count;
}

std::string firstGraphemes(std::string_view utf8, std::size_t count) {
    std::size_t kept = 0;
    std::size_t seen = 0;
    const bool ok = forEachGraphemeEnd(utf8, [&](std::size_t end) {
        if (seen == count) return false;
        ++seen;
        kept = end;
        return true;
    });
    if (!ok) return {};
    return std::string(utf8.substr(0, kept));
}

std::vector<char32_t> codePoints(std::string_view utf8) {
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < utf8.size();) {
        const Step step = decodeAt(utf8, at);
        points.push_back(step.valid ? step.codePoint : U'\uFFFD');
        at += step.length;
    }
    return points;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const Step step = decodeAt(utf8, at);
        units += step.valid && step.codePoint >= 0x10000 ? 2 : 1;
        at += step.length;
    }
    return units;
}

bool containsControlOrFormat(std::string_view utf8) {
    for (std::size_t at = 0; at < utf8.size();) {
        const Step step = decodeAt(utf8, at);
        if (!step.valid) return true;
        const auto category = u_charType(static_cast<UChar32>(step.codePoint));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
        at += step.length;
    }
    return false;
}

std::string decodeLossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = decodeAt(bytes, at);
        appendUtf8(out, step.valid ? step.codePoint : U'\uFFFD');
        at += step.length;
    }
    return out;
}

}  // namespace vessik::unicode
