#pragma once

#include <cstdint>
#include <string>

#include "common/StrictJson.h"
#include "companion/ledger/QuibStepEnvelope.h"
#include "companion/ledger/QuibStepObservation.h"

namespace vessik {

// One step update as a "life" block records it: the envelope and what it credited.
struct QuibStepUpdate {
    std::string protocolName{QuibStepObservation::name};
    QuibStepEnvelope envelope;
    int64_t baseline = 0;
    int64_t maximum = 0;
    int64_t credited = 0;

    bool operator==(const QuibStepUpdate&) const = default;

    json::OrderedJson toJson() const;
    static QuibStepUpdate fromJson(const json::Json& value);
};

}  // namespace vessik
