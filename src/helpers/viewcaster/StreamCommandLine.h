#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/viewcaster/CaptureQuality.h"

namespace vessik {

// What the desktop stream's command line asks for. Built only from a line that fits the
// accepted form; anything else has no result and the program ends silently.
struct StreamCommandLine {
    bool wantsClientCursor = false;
    bool useWorkspace = false;
    std::optional<std::uint32_t> requestedDisplay;
    CaptureQuality quality = CaptureQuality::standard;
    bool requestedControl = false;      // "--control" anywhere in the arguments
    bool configurePermissions = false;  // "--system-permissions" anywhere in the arguments

    static std::optional<StreamCommandLine> parse(const std::vector<std::string>& args);
};

// Optionally signed decimal integers of a fixed width; nullopt for anything else.
std::optional<std::int64_t> parseInt64(const std::string& text);
std::optional<std::int32_t> parseInt32(const std::string& text);
std::optional<std::uint32_t> parseUInt32(const std::string& text);

}  // namespace vessik
