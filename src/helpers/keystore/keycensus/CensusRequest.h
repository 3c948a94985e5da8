#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::keycensus {

inline constexpr std::size_t kMaximumRequest = 2048;
inline constexpr std::size_t kMaximumItems = 10000;
inline constexpr std::size_t kMaximumSuffix = 112;

// The prefix of an inventory request ("h.", 64 lower-case hex digits, "."): the request must
// be one JSON object of exactly the string keys "operation" ("inventory") and "prefix".
std::optional<std::string> parseRequest(std::string_view text);

// The suffixes of the accounts that begin with the prefix, sorted by byte. nullopt when one
// of them breaks the slot alphabet or its length, or when two items name the same slot.
std::optional<std::vector<std::string>> slotsBelow(const std::vector<std::string>& accounts, std::string_view prefix);

// {"slots":[...]}, compact and without a line feed.
std::string slotsReply(const std::vector<std::string>& slots);
inline constexpr std::string_view kFailureReply = R"({"error":"BACKUP_LIFECYCLE_INVENTORY_UNAVAILABLE"})";

}  // namespace vessik::keycensus
