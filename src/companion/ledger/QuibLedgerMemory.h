#pragma once

#include <string>

#include "common/StrictJson.h"

namespace vessik {

// One element of the memories document; read, never written by this system.
struct QuibLedgerMemory {
    std::string id;
    double atMs = 0;
    std::string markdown;

    bool operator==(const QuibLedgerMemory&) const = default;

    static QuibLedgerMemory fromJson(const json::Json& value);
};

}  // namespace vessik
