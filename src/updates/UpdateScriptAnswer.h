#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// What the update script answers for one step, as the updater reads it. Plain C++ so the
// decoder can be fuzzed on its own.
namespace vessik {

// One release offered by the script.
struct ConnectorUpdateRelease {
    int64_t build = 0;
    std::string version;
    int64_t bytes = 0;
    std::map<std::string, std::string> notes;  // by language code
    bool operator==(const ConnectorUpdateRelease&) const = default;
};

// The answer of one step.
struct ConnectorUpdateResult {
    std::string state;  // "current", "available", "ready", "failed" or "waiting"
    std::optional<ConnectorUpdateRelease> release;
    std::optional<std::string> reasonCode;
    std::optional<std::string> file;
    bool operator==(const ConnectorUpdateResult&) const = default;

    static ConnectorUpdateResult failed(std::string reasonCode) { return {"failed", {}, std::move(reasonCode), {}}; }
    static ConnectorUpdateResult waiting(std::string reasonCode) { return {"waiting", {}, std::move(reasonCode), {}}; }
};

// One JSON object: "state" required; "release", "reasonCode" and "file" optional (missing or
// null is none); unknown keys ignored; the release needs all four of its fields. Throws
// json::JsonError. The state's value is not judged here.
ConnectorUpdateResult decodeUpdateResult(std::string_view text);

}  // namespace vessik
