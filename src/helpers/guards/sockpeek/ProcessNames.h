#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vessik::sockpeek {

// The last component of the executable path; the kernel's name when there is no path or it
// holds no "/".
std::string processName(const std::optional<std::string>& executable, std::string_view kernelName);

// The innermost application bundle of the path: the component before the last ".app/Contents/",
// without ".app", at most 255 bytes; empty when there is none.
std::string applicationName(std::string_view executable);

}  // namespace vessik::sockpeek
