#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

// Reading and writing rules shared by every companion record.
namespace vessik::ledgerjson {

using json::Json;
using json::OrderedJson;

// Records are built in table order; signed payloads are written with sorted keys.
Json sorted(const OrderedJson& value);
OrderedJson ordered(const Json& value);

// The object a record decodes from; anything else is a decoding error.
const Json& recordObject(const Json& value, std::string_view what);

// Integer fields hold integral numbers in the signed 64-bit range; 5 and 5.0 read alike.
int64_t requireInt64(const Json& object, std::string_view key);
std::optional<int64_t> optionalInt64(const Json& object, std::string_view key);

// Text limits count user-perceived characters; text that is not UTF-8 fails both checks.
bool hasAtMostCharacters(std::string_view text, std::size_t limit);
bool hasAtLeastCharacters(std::string_view text, std::size_t minimum);

// 64 lower-case hexadecimal digits, the form of every hash in the records.
bool isHashText(std::string_view text);

// A fresh random UUID in its 36-character upper-case text form.
std::string randomUuidText();

}  // namespace vessik::ledgerjson
