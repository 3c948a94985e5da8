#pragma once

#include <string_view>

#include "common/StrictJson.h"

namespace vessik::json {

// Lookup for readers that skip what does not fit instead of failing: the value under `key`, null
// included; nullptr when `object` is missing or no object, or has no such key. Never throws.
const Json* member(const Json& object, std::string_view key);
const Json* member(const Json* object, std::string_view key);

}  // namespace vessik::json
