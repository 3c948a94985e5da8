#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/StrictJson.h"
#include "companion/ledger/QuibStepEnvelope.h"

namespace vessik {

// A set of step envelopes under the steps tag; decoded only.
struct QuibStepsSnapshot {
    std::string protocolName;
    std::optional<std::string> timeZone;
    std::vector<QuibStepEnvelope> observations;

    static QuibStepsSnapshot fromJson(const json::Json& value);
};

}  // namespace vessik
