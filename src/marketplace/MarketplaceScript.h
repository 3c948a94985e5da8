#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ChildProcess.h"

// One run of the runtime's marketplace script: "node" and "bin/mcp-marketplace.mjs" in the
// runtime folder, the operation word and its options on the command line, one JSON request on
// standard input, one success envelope on standard output or one failure report on standard
// error. Blocking; the model runs it off the main thread.
namespace vessik::MarketplaceScript {

inline constexpr std::size_t kOutputLimit = 4194304;  // exactly 4 MiB is accepted
// A failure report is one small object; anything larger carries no usable code.
inline constexpr std::size_t kErrorLimit = 64 << 10;
// A script that has not ended by then is ended with its process group; installing a local
// service may fetch packages, so the limit is far above any honest run.
inline constexpr std::chrono::milliseconds kWatchdog = std::chrono::minutes(15);

inline constexpr const char* kComponentUnavailable = "MCP_COMPONENT_UNAVAILABLE";
inline constexpr const char* kOperationFailed = "MCP_OPERATION_FAILED";
// Codes of failures that are not the script's own.
inline constexpr const char* kStartFailed = "MARKETPLACE_START_FAILED";
inline constexpr const char* kRequestInvalid = "MARKETPLACE_REQUEST_INVALID";
inline constexpr const char* kReplyNotJson = "MARKETPLACE_REPLY_NOT_JSON";
inline constexpr const char* kReplyInvalid = "MARKETPLACE_REPLY_INVALID";

struct Invocation {
    std::string runtimeFolder;  // "<resources>/runtime"
    std::string operation;      // "list", "catalogue", "add", ...
    std::string stateDirectory;
    std::string app;
    std::optional<std::string> id;  // "--id" for operations on one installation
    std::string request;            // the serialised JSON request
    std::chrono::milliseconds watchdog = kWatchdog;
    // Readable when the run must end early (the application quits); -1 for none.
    int cancelFd = -1;
};

// The JSON text of the envelope's "value", or the reason code of the failure.
struct Outcome {
    bool ok = false;
    std::string value;
    std::string code;
};

std::string nodePath(const std::string& runtimeFolder);
std::string scriptPath(const std::string& runtimeFolder);
// argv[1...] of node, each value one argument, unchanged.
std::vector<std::string> arguments(const Invocation& invocation);

// Starts the script, feeds the request and judges its ending.
Outcome run(const Invocation& invocation);

// The verdict on a finished run: the value of a proper success envelope, else the code of the
// failure report, else "MCP_OPERATION_FAILED".
Outcome judge(const ChildResult& result);
// The "code" of a failure report on standard error, when it is one.
std::optional<std::string> reportedCode(std::string_view errorOutput);

}  // namespace vessik::MarketplaceScript
