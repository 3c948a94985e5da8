#include "common/StrictJson.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace vessik::json {

namespace {

// Deeper documents are refused before they are built; no record of ours comes near this.
constexpr int kMaxDepth = 512;

[[noreturn]] void fail(std::string_view what, std::string_view check) {
    throw JsonError(std::string(what) + ": " + std::string(check));
}

const char* typeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a non-integer number";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

[[noreturn]] void failType(const Json& value, std::string_view what, std::string_view expected) {
    fail(what, "expected " + std::string(expected) + ", found " + typeName(value));
}

// Walks without recursion so that a deep value built in code cannot exhaust the stack here.
template <class J>
void requireFiniteNumbers(const J& root) {
    std::vector<const J*> pending{&root};
    while (!pending.empty()) {
        const J* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) {
            if (!std::isfinite(value->template get<double>())) fail("value", "NaN or infinity cannot be written");
        } else if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
}

template <class J>
std::string dumpStrict(const J& value) {
    requireFiniteNumbers(value);
    try {
        return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        fail("value", "string is not valid UTF-8");
    }
}

}  // namespace

namespace {

Json parseChecked(std::string_view text, bool uniqueKeys) {
    // The parser would skip a byte order mark silently; the text must be the value alone.
    if (text.starts_with("\xEF\xBB\xBF")) fail("value", "byte order mark before the JSON text");
    // The parser stops at a NUL byte as if the text ended there, which would hide trailing text;
    // valid JSON never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) fail("value", "NUL byte in the JSON text");
    // The keys seen so far in each object that is still open, innermost last.
    std::vector<std::set<std::string>> openObjects;
    const Json::parser_callback_t depthGuard = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            fail("value", "nested deeper than " + std::to_string(kMaxDepth) + " levels");
        if (!uniqueKeys) return true;
        if (event == Json::parse_event_t::object_start) {
            openObjects.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !openObjects.empty()) {
            openObjects.pop_back();
        } else if (event == Json::parse_event_t::key && !openObjects.empty() && parsed.is_string()) {
            if (!openObjects.back().insert(parsed.get_ref<const std::string&>()).second)
                fail("value", "a key occurs twice in one object");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), depthGuard, true, false);
    } catch (const Json::parse_error& error) {
        // nlohmann's own message quotes the input; keep only the position.
        fail("value", "not valid JSON (byte " + std::to_string(error.byte) + ")");
    } catch (const Json::exception&) {
        fail("value", "not valid JSON");
    }
}

}  // namespace

Json parse(std::string_view text) { return parseChecked(text, false); }

Json parseUniqueKeys(std::string_view text) { return parseChecked(text, true); }

Json parseObject(std::string_view text) {
    Json value = parse(text);
    if (!value.is_object()) failType(value, "value", "an object");
    return value;
}

Json parseObjectUniqueKeys(std::string_view text) {
    Json value = parseUniqueKeys(text);
    if (!value.is_object()) failType(value, "value", "an object");
    return value;
}

const Json::object_t& asObject(const Json& value, std::string_view what) {
    if (!value.is_object()) failType(value, what, "an object");
    return value.get_ref<const Json::object_t&>();
}

const Json::array_t& asArray(const Json& value, std::string_view what) {
    if (!value.is_array()) failType(value, what, "an array");
    return value.get_ref<const Json::array_t&>();
}

const std::string& asString(const Json& value, std::string_view what) {
    if (!value.is_string()) failType(value, what, "a string");
    return value.get_ref<const std::string&>();
}

bool asBool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) failType(value, what, "a boolean");
    return value.get<bool>();
}

double asNumber(const Json& value, std::string_view what) {
    // is_number() is false for booleans in nlohmann.
    if (!value.is_number()) failType(value, what, "a number");
    if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
    const double number = value.get<double>();
    if (!std::isfinite(number)) fail(what, "number is not finite");
    return number;
}

int64_t asInt64(const Json& value, std::string_view what) {
    if (!value.is_number_integer()) failType(value, what, "an integer");
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(what, "integer out of range");
        return static_cast<int64_t>(number);
    }
    return value.get<int64_t>();
}

uint64_t asUInt64(const Json& value, std::string_view what) {
    if (!value.is_number_integer()) failType(value, what, "an integer");
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    const int64_t number = value.get<int64_t>();
    if (number < 0) fail(what, "integer must not be negative");
    return static_cast<uint64_t>(number);
}

const Json& require(const Json& object, std::string_view key) {
    const Json* value = optional(object, key);
    if (!value) fail(key, "required key is missing or null");
    return *value;
}

const Json* optional(const Json& object, std::string_view key) {
    if (!object.is_object()) failType(object, key, "an object around the key");
    const auto& members = object.get_ref<const Json::object_t&>();
    const auto found = members.find(key);
    if (found == members.end() || found->second.is_null()) return nullptr;
    return &found->second;
}

const Json& requireObject(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    asObject(value, key);
    return value;
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    asArray(value, key);
    return value;
}

std::string requireString(const Json& object, std::string_view key) { return asString(require(object, key), key); }

bool requireBool(const Json& object, std::string_view key) { return asBool(require(object, key), key); }

double requireNumber(const Json& object, std::string_view key) { return asNumber(require(object, key), key); }

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asString(*value, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    const Json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asBool(*value, key);
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
    const Json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asNumber(*value, key);
}

std::string dump(const Json& value) { return dumpStrict(value); }

std::string dump(const OrderedJson& value) { return dumpStrict(value); }

}  // namespace vessik::json
