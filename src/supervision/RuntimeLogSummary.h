#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessik {

// Reduces what the peer runtime leaves on disk to facts that are safe to show or send: byte
// counts, counts of known codes and (module, line) pairs. No text of the log leaves here.
// The runtime supervisor offers these as its own diagnostic functions.
class RuntimeLogSummary {
public:
    struct FailureSite {
        std::string module;
        int64_t line = 0;
        bool operator==(const FailureSite&) const = default;
    };

    // The end of a private file: at most `maximum` bytes, starting no earlier than `since`.
    // None when the file is missing, a link, not regular, not the user's own, writable by group
    // or others, shorter than `since`, or unreadable. Empty when nothing was added since.
    static std::optional<std::string> diagnosticTail(const std::string& path, std::size_t maximum,
                                                     std::optional<uint64_t> since = std::nullopt);

    // Lines of the last 500 non-empty lines that name each known code as a whole word.
    static std::map<std::string, int> diagnosticLogCodes(std::string_view tail);

    // Where stack traces point into the runtime's own modules; at most 12, grouped by module.
    static std::vector<FailureSite> diagnosticFailureSites(std::string_view tail);
    static nlohmann::json toJson(const std::vector<FailureSite>& sites);

    static const std::vector<std::string_view>& knownCodes();
    static const std::vector<std::string_view>& knownModules();
};

}  // namespace vessik
