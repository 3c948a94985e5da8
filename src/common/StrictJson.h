#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Strict reading and writing of JSON. Every component reads outside JSON through these and
// never through nlohmann's own get<>, which converts silently.
namespace vessik::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A failed check; the message names the key (or "value") and what was wrong, never the value itself.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole text must be one JSON value (surrounding white space allowed); trailing text, invalid
// UTF-8 and duplicate-free rules of nlohmann apply. Throws JsonError.
Json parse(std::string_view text);
// As parse, and the value must be an object.
Json parseObject(std::string_view text);
// As parse and parseObject, and a key that occurs twice in one object fails instead of the
// later value replacing the earlier one.
Json parseUniqueKeys(std::string_view text);
Json parseObjectUniqueKeys(std::string_view text);

// Value-level checks. `what` names the value in the error message.
const Json::object_t& asObject(const Json& value, std::string_view what);
const Json::array_t& asArray(const Json& value, std::string_view what);
const std::string& asString(const Json& value, std::string_view what);
bool asBool(const Json& value, std::string_view what);
// A finite number; integers are accepted, booleans are not.
double asNumber(const Json& value, std::string_view what);
// A JSON integer (never a float such as 1.0 or 1e3, never a boolean) that fits T.
int64_t asInt64(const Json& value, std::string_view what);
uint64_t asUInt64(const Json& value, std::string_view what);
template <std::integral T>
T asInteger(const Json& value, std::string_view what);

// Key-level accessors on an object. require*: missing or null fails. optional*: missing or
// null gives nullopt, a wrong type still fails.
const Json& require(const Json& object, std::string_view key);
const Json* optional(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
template <std::integral T>
T requireInteger(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<double> optionalNumber(const Json& object, std::string_view key);
template <std::integral T>
std::optional<T> optionalInteger(const Json& object, std::string_view key);

// Compact text: no spaces, "/" unescaped, non-ASCII as UTF-8. Keys of Json come out sorted,
// keys of OrderedJson in insertion order. NaN or infinity anywhere throws JsonError, as does
// invalid UTF-8 in a string.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// ---- implementation of the templates ----

template <std::integral T>
T asInteger(const Json& value, std::string_view what) {
    if constexpr (std::same_as<T, bool>) {
        static_assert(!std::same_as<T, bool>, "use asBool");
    } else if constexpr (std::is_signed_v<T>) {
        const int64_t v = asInt64(value, what);
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
            throw JsonError(std::string(what) + ": integer out of range");
        return static_cast<T>(v);
    } else {
        const uint64_t v = asUInt64(value, what);
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            throw JsonError(std::string(what) + ": integer out of range");
        return static_cast<T>(v);
    }
}

template <std::integral T>
T requireInteger(const Json& object, std::string_view key) {
    return asInteger<T>(require(object, key), key);
}

template <std::integral T>
std::optional<T> optionalInteger(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    if (!v) return std::nullopt;
    return asInteger<T>(*v, key);
}

}  // namespace vessik::json
