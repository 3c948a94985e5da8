#pragma once

#include <string>

#include "companion/ledger/QuibDate.h"

namespace vessik {

// Which day of which step source a health read is about; built field by field, never encoded.
struct QuibDailyHealthContext {
    std::string quibID;
    std::string sourceID;
    std::string timeZone;
    QuibDate start;
    QuibDate end;

    bool operator==(const QuibDailyHealthContext&) const = default;
};

}  // namespace vessik
