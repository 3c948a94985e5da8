#pragma once

#include <optional>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibResidenceLedger.h"

namespace vessik {

// One checked reply of the runtime's companion interface.
struct QuibResponse {
    json::Json fields = json::Json::object();
    // The reply's compact residence resolved against the ledger held when the request was built.
    std::optional<QuibResidenceLedger> resolvedResidence;

    // fields[key], or nothing when the key is absent.
    const json::Json* operator[](std::string_view key) const {
        auto it = fields.find(key);
        return it == fields.end() ? nullptr : &*it;
    }
};

}  // namespace vessik
