#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

namespace vessik::devicevault {

inline constexpr std::string_view kService = "com.tesmor.vessik.halk-connector-device.v2";
inline constexpr std::size_t kMaximum = 1048576;               // bytes of a record's value
inline constexpr std::size_t kMaximumData = 2 * kMaximum;      // bytes of a request or a stored record
inline constexpr int64_t kLargestRevision = 9007199254740991;  // 2^53 - 1

struct Record {
    int64_t revision = 0;
    std::string value;
    bool operator==(const Record&) const = default;
};

enum class Operation { read, cas };

// A request whose operation, account and key set are right; the "cas" members are checked
// later, by casTarget.
struct DeviceRequest {
    Operation operation = Operation::read;
    std::string account;
    json::Json object;
};

// Exactly 64 bytes, each 0-9 or a-f.
bool validAccount(std::string_view account);
// A number (not a Boolean) that is integral and from 1 to 2^53 - 1.
std::optional<int64_t> positive(const json::Json& value);
// An object of exactly "revision" (positive) and "value" (a string of at most kMaximum bytes).
std::optional<Record> parseRecord(const json::Json& value);

// nullopt when the text is not a JSON object, or its operation, account or key set is wrong.
std::optional<DeviceRequest> parseRequest(std::string_view text);

struct CasTarget {
    int64_t expectedRevision = 0;
    Record next;
};
// expectedRevision (0, or positive) and a next record of exactly the revision after it.
std::optional<CasTarget> casTarget(const DeviceRequest& request);

// A stored record: at most kMaximumData bytes of JSON that pass parseRecord.
std::optional<Record> recordFromData(std::string_view data);
// The stored form of a record; throws json::JsonError when it cannot be written.
std::string recordData(const Record& record);

// The replies, compact and without a line feed.
std::string readReply(const std::optional<Record>& record);
std::string storedReply(bool stored);

}  // namespace vessik::devicevault
