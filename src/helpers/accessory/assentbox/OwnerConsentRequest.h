#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

// The owner-consent request: the command line, the safe read of the request file and the
// validation of every field, ending in the two texts of the consent window.
namespace vessik::assentbox {

inline constexpr std::string_view kProtocol = "vessik.halk-owner-confirmation.v2";
inline constexpr int64_t kLongestWaitMs = 60000;

struct CommandLine {
    std::string requestPath;
    std::string nonce;
};

// Exactly "--request PATH --nonce NONCE" with a nonce of 64 lower-case hexadecimal characters.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv);

// The two texts of the consent window.
struct Prompt {
    std::string title;
    std::string details;
};

bool validID(std::string_view text);
bool fingerprint(std::string_view text);
bool uuid(std::string_view text);

// Validates the request object and builds the window's texts; nullopt when any rule fails.
std::optional<Prompt> prompt(const json::Json& request);

// The request file's bytes when the path, its private parent folder and the file itself keep
// every rule (owned by `owner`, 0700 folder, 0600 single-link regular file of 1 to 8,192 bytes).
std::optional<std::string> safeRequest(const std::string& path, uid_t owner);

struct ValidRequest {
    int64_t deadlineMs = 0;
    Prompt prompt;
};

// The request file's text checked against the nonce and the current time (ms since 1970).
std::optional<ValidRequest> validateRequest(std::string_view bytes, std::string_view nonce, int64_t nowMs);

// The wall clock in whole milliseconds since 1970, truncated toward zero.
int64_t wallClockMs();

}  // namespace vessik::assentbox
