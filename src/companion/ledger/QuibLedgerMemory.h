#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/StrictJson.h"

namespace vessik {

// One element of the memories document; read, never written by this system.
struct QuibLedgerMemory {
    std::string id;
    double atMs = 0;
    std::string markdown;

    bool operator==(const QuibLedgerMemory&) const = default;

    static QuibLedgerMemory fromJson(const json::Json& value);
    // Every element of a memories document (a JSON array).
    static std::vector<QuibLedgerMemory> listFrom(std::string_view memoriesDocument);
};

}  // namespace vessik
