#include "companion/ledger/QuibStepUpdate.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

json::OrderedJson QuibStepUpdate::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["envelope"] = envelope.toJson();
    out["baseline"] = baseline;
    out["maximum"] = maximum;
    out["credited"] = credited;
    return out;
}

QuibStepUpdate QuibStepUpdate::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "step update");
    return QuibStepUpdate{json::requireString(object, "protocol"),
                          QuibStepEnvelope::fromJson(json::require(object, "envelope")),
                          ledgerjson::requireInt64(object, "baseline"), ledgerjson::requireInt64(object, "maximum"),
                          ledgerjson::requireInt64(object, "credited")};
}

}  // namespace vessik
