#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updates/UpdateScriptAnswer.h"

// One run of the update script "AutoUpdate/connector-update.mjs" under the runtime's node,
// through solotoken's lock on "operation.lock" in the state directory. Blocking; never throws:
// every failure is a result.
namespace vessik {

struct UpdateStep {
    std::string resources;  // the application's resource folder
    std::string directory;  // the state directory
    int64_t current = 0;    // the running build
    std::string action;     // "check", "download" or "verify"
    std::optional<int64_t> target;
};

struct UpdateScriptLimits {
    std::chrono::milliseconds watchdog = std::chrono::seconds(1200);
    // After the watchdog's SIGTERM, how long solotoken and the script get before SIGKILL.
    std::chrono::milliseconds grace = std::chrono::seconds(10);
    std::size_t outputCap = 32768;  // exactly this many bytes are still accepted
};

inline constexpr const char* kUpdateFolder = "connector-updates-v1";

// solotoken's path below the resources and its arguments for the step.
std::string updateScriptLauncher(const std::string& resources);
std::vector<std::string> updateScriptArguments(const UpdateStep& step);

ConnectorUpdateResult runUpdateScript(const UpdateStep& step, const UpdateScriptLimits& limits = {});

}  // namespace vessik
