#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vessik::solotoken {

// solotoken <lockFile> <program> <argument> [<argument> ...]
struct LaunchRequest {
    std::string lockPath;
    std::string program;
    std::vector<std::string> arguments;  // at least one

    // Nothing about either path is normalised; both must merely be absolute.
    static std::optional<LaunchRequest> parse(int argc, const char* const* argv);
};

}  // namespace vessik::solotoken
