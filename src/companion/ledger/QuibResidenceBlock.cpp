#include "companion/ledger/QuibResidenceBlock.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

namespace {

std::optional<QuibLedgerBlob> optionalBlob(const json::Json& object, std::string_view key) {
    const json::Json* value = json::optional(object, key);
    if (!value) return std::nullopt;
    return QuibLedgerBlob::fromJson(*value);
}

}  // namespace

json::OrderedJson QuibResidenceBlock::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["kind"] = kind;
    out["quibId"] = quibId;
    out["height"] = height;
    out["epoch"] = epoch;
    out["atMs"] = atMs;
    if (prev) out["prev"] = *prev;
    if (holder) out["holder"] = holder->toJson();
    if (ready) out["ready"] = ready->toJson();
    if (eventId) out["eventId"] = *eventId;
    if (offer) out["offer"] = offer->toJson();
    if (legacyRestore) out["legacyRestore"] = legacyRestore->toJson();
    if (stepUpdate) out["stepUpdate"] = stepUpdate->toJson();
    out["lifeHash"] = lifeHash;
    out["memoriesHash"] = memoriesHash;
    return out;
}

QuibResidenceBlock QuibResidenceBlock::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "block");
    QuibResidenceBlock block;
    block.protocolName = json::requireString(object, "protocol");
    block.kind = json::requireString(object, "kind");
    block.quibId = json::requireString(object, "quibId");
    block.height = ledgerjson::requireInt64(object, "height");
    block.epoch = ledgerjson::requireInt64(object, "epoch");
    block.atMs = ledgerjson::requireInt64(object, "atMs");
    block.prev = json::optionalString(object, "prev");
    if (const json::Json* holder = json::optional(object, "holder"))
        block.holder = QuibResidenceEndpoint::fromJson(*holder);
    block.ready = optionalBlob(object, "ready");
    block.eventId = json::optionalString(object, "eventId");
    block.offer = optionalBlob(object, "offer");
    block.legacyRestore = optionalBlob(object, "legacyRestore");
    if (const json::Json* stepUpdate = json::optional(object, "stepUpdate"))
        block.stepUpdate = QuibStepUpdate::fromJson(*stepUpdate);
    block.lifeHash = json::requireString(object, "lifeHash");
    block.memoriesHash = json::requireString(object, "memoriesHash");
    return block;
}

}  // namespace vessik
