#include "companion/ledger/QuibStepsSnapshot.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

QuibStepsSnapshot QuibStepsSnapshot::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "steps snapshot");
    QuibStepsSnapshot snapshot;
    snapshot.protocolName = json::requireString(object, "protocol");
    snapshot.timeZone = json::optionalString(object, "timeZone");
    for (const auto& envelope : json::requireArray(object, "observations"))
        snapshot.observations.push_back(QuibStepEnvelope::fromJson(envelope));
    return snapshot;
}

}  // namespace vessik
