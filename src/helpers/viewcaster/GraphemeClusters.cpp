#include "helpers/viewcaster/GraphemeClusters.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/Unicode.h"

namespace vessik {

std::optional<std::vector<std::string>> graphemeClusters(std::string_view utf8) {
    if (!unicode::isValidUtf8(utf8)) return std::nullopt;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return std::nullopt;
    breaks->setText(text);
    std::vector<std::string> clusters;
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        std::string cluster;
        text.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

std::string firstGraphemes(std::string_view utf8, std::size_t count) {
    const auto clusters = graphemeClusters(utf8);
    if (!clusters) return std::string(utf8.substr(0, 0));
    std::string result;
    for (std::size_t i = 0; i < clusters->size() && i < count; ++i) result += (*clusters)[i];
    return result;
}

std::vector<char32_t> codePoints(std::string_view utf8) {
    std::vector<char32_t> points;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) points.push_back(static_cast<char32_t>(text.char32At(i)));
    return points;
}

std::size_t utf16Length(std::string_view utf8) {
    return static_cast<std::size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))).length());
}

}  // namespace vessik
