#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessik::keycrate {

inline constexpr std::size_t kMaximumRequest = 8192;
inline constexpr std::size_t kMaximumSlot = 180;
inline constexpr std::size_t kKeyBytes = 32;

enum class Operation { read, put };

// One JSON object of strings; keys other than these are ignored.
struct CrateRequest {
    Operation operation = Operation::read;
    std::string slot;
    std::optional<std::string> value;  // the text of "value" as given, when present
};

// nullopt when the text is too large, is not a JSON object whose values are all strings, or
// its slot or operation is missing or wrong.
std::optional<CrateRequest> parseRequest(std::string_view text);

// The 32 bytes of a key given as canonical standard base64, or nullopt.
std::optional<std::string> decodeKey(std::string_view text);

// The replies, compact and without a line feed.
std::string valueReply(const std::optional<std::string>& key);
inline constexpr std::string_view kStoredReply = R"({"stored":true})";

}  // namespace vessik::keycrate
