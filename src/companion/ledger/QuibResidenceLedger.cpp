#include "companion/ledger/QuibResidenceLedger.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

json::OrderedJson QuibResidenceLedger::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["genesis"] = genesis.toJson();
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& entry : entries) list.push_back(entry.toJson());
    out["entries"] = std::move(list);
    out["lifeB64"] = lifeB64;
    out["memoriesB64"] = memoriesB64;
    if (baseHeight) out["baseHeight"] = *baseHeight;
    if (baseHash) out["baseHash"] = *baseHash;
    if (memoriesDelta) out["memoriesDelta"] = memoriesDelta->toJson();
    return out;
}

QuibResidenceLedger QuibResidenceLedger::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "ledger");
    QuibResidenceLedger ledger;
    ledger.genesis = QuibLedgerBlob::fromJson(json::require(object, "genesis"));
    for (const auto& entry : json::requireArray(object, "entries"))
        ledger.entries.push_back(QuibLedgerBlob::fromJson(entry));
    ledger.lifeB64 = json::requireString(object, "lifeB64");
    ledger.memoriesB64 = json::requireString(object, "memoriesB64");
    ledger.baseHeight = ledgerjson::optionalInt64(object, "baseHeight");
    ledger.baseHash = json::optionalString(object, "baseHash");
    if (const json::Json* delta = json::optional(object, "memoriesDelta"))
        ledger.memoriesDelta = QuibMemoryBytesDelta::fromJson(*delta);
    return ledger;
}

}  // namespace vessik
