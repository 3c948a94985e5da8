#include "helpers/guards/sockpeek/ProcessNames.h"

#include <algorithm>

namespace vessik::sockpeek {

std::string processName(const std::optional<std::string>& executable, std::string_view kernelName) {
    if (executable) {
        const auto slash = executable->rfind('/');
        if (slash != std::string::npos) return executable->substr(slash + 1);
    }
    return std::string(kernelName);
}

std::string applicationName(std::string_view executable) {
    constexpr std::string_view kMarker = ".app/Contents/";
    constexpr std::size_t kMaxName = 255;
    const auto marker = executable.rfind(kMarker);
    if (marker == std::string_view::npos) return {};
    if (marker == 0) return {};
    const auto slash = executable.rfind('/', marker - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(executable.substr(start, std::min(marker - start, kMaxName)));
}

}  // namespace vessik::sockpeek
