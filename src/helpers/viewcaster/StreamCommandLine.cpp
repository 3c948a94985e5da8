#include "helpers/viewcaster/StreamCommandLine.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vessik {

namespace {

// Digits with an optional leading sign, nothing else (no spaces, no base prefixes).
template <class T>
std::optional<T> parseDecimal(const std::string& text) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) {
            if (magnitude != 0) return std::nullopt;
            return T{0};
        } else {
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > limit) return std::nullopt;
            if (magnitude == limit) return std::numeric_limits<T>::min();
            return static_cast<T>(-static_cast<std::int64_t>(magnitude));
        }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(magnitude);
}

bool contains(const std::vector<std::string>& args, const char* word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

std::optional<std::int64_t> parseInt64(const std::string& text) { return parseDecimal<std::int64_t>(text); }
std::optional<std::int32_t> parseInt32(const std::string& text) { return parseDecimal<std::int32_t>(text); }
std::optional<std::uint32_t> parseUInt32(const std::string& text) { return parseDecimal<std::uint32_t>(text); }

std::optional<StreamCommandLine> StreamCommandLine::parse(const std::vector<std::string>& args) {
    StreamCommandLine line;
    line.requestedControl = contains(args, "--control");
    line.configurePermissions = contains(args, "--system-permissions");

    std::vector<std::string> rest = args;
    if (!rest.empty() && rest.front() == "--client-cursor") {
        rest.erase(rest.begin());
        line.wantsClientCursor = true;
    }
    if (!rest.empty() && rest.back() == "--workspace-16x9") {
        rest.pop_back();
        line.useWorkspace = true;
    }
    if (rest.size() >= 2 && rest[rest.size() - 2] == "--display") {
        const auto display = parseUInt32(rest.back());
        if (!display || *display == 0) return std::nullopt;
        line.requestedDisplay = display;
        rest.resize(rest.size() - 2);
    }

    using Words = std::vector<std::string>;
    static const std::vector<Words> standardLines{{},
                                                  {"--control"},
                                                  {"--system-permissions"},
                                                  {"--system-permissions", "screen"},
                                                  {"--system-permissions", "input"}};
    const bool standard = std::find(standardLines.begin(), standardLines.end(), rest) != standardLines.end();
    bool hasControl = !rest.empty() && rest.front() == "--control";
    if (standard) {
        line.quality = CaptureQuality::standard;
    } else {
        if (hasControl) rest.erase(rest.begin());
        if (rest.size() != 3 || rest[0] != "--quality") return std::nullopt;
        const auto height = parseInt64(rest[1]);
        const auto fps = parseInt32(rest[2]);
        if (!height || !fps) return std::nullopt;
        const auto quality = CaptureQuality::create(*height, *fps);
        if (!quality) return std::nullopt;
        line.quality = *quality;
    }

    // The workspace needs remote control and names its own display.
    if (line.useWorkspace && (line.requestedDisplay || !hasControl)) return std::nullopt;
    return line;
}

}  // namespace vessik
