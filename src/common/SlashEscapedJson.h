#pragma once

#include <string>

#include "common/StrictJson.h"

namespace vessik::json {

// Compact JSON as a writer that puts a backslash before every "/" prints it (some callers
// compare bytes); otherwise as dump(). "/" occurs only inside strings, so it is the same JSON.
std::string dumpEscapingSlashes(const Json& value);

}  // namespace vessik::json
