#include "companion/ledger/QuibResidenceLedgerVerified.h"

#include <array>

#include "companion/ledger/QuibLedgerMemory.h"

namespace vessik {

namespace {

bool isHomeKind(std::string_view kind) { return kind == "vessik" || kind == "dorvo"; }

bool isZeroNumber(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() && found->get<double>() == 0.0;
}

bool isEmptyArray(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_array() && found->empty();
}

bool isAbsentOrNull(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null();
}

}  // namespace

bool QuibResidenceLedger::Verified::authenticates(const QuibResidenceLedger& other, std::string_view quibID,
                                                  std::string_view key) const {
    if (key != rootKey) return false;
    if (!ledger || (&other != ledger.get() && !(other == *ledger))) return false;
    if (block.quibId != quibID) return false;
    if (!other.isResolved()) return false;
    if (height < 0 || static_cast<std::size_t>(height) != other.entries.size()) return false;
    return other.blockHash(height) == hash;
}

bool QuibResidenceLedger::Verified::requiresBirthReturn() const {
    return stage == "egg" &&
           (holder.id != birthHolder.id || holder.kind != birthHolder.kind || !isHomeKind(birthHolder.kind));
}

bool QuibResidenceLedger::Verified::mayGoHomeTo(const QuibResidenceEndpoint& endpoint) const {
    return requiresBirthReturn() && isHomeKind(birthHolder.kind) && endpoint.id == birthHolder.id &&
           endpoint.kind == birthHolder.kind;
}

bool QuibResidenceLedger::Verified::allowsTransfer(const QuibResidenceEndpoint& to) const {
    return stage == "quib" || mayGoHomeTo(to);
}

bool QuibResidenceLedger::Verified::allowsReady(const QuibResidenceReady& ready) const {
    if (stage != "quib" && !mayGoHomeTo(ready.target)) return false;
    // Once a companion has step credit it only goes where steps are understood.
    if (!stepAccounting) return true;
    return ready.stepsProtocol == QuibStepObservation::name;
}

bool QuibResidenceLedger::Verified::canRequestResidence(const QuibResidenceEndpoint& as) const {
    return stage == "quib" || (requiresBirthReturn() && as.id == birthHolder.id);
}

bool QuibResidenceLedger::Verified::legacyEligible() const {
    if (stage != "egg" || legacyRestoreHash) return false;
    json::Json lifeObject;
    try {
        lifeObject = json::parseObject(life);
        if (!QuibLedgerMemory::listFrom(memories).empty()) return false;
    } catch (const json::JsonError&) {
        return false;
    }
    if (!isAbsentOrNull(lifeObject, "hatchedAt") || !isAbsentOrNull(lifeObject, "appearance")) return false;
    static constexpr std::array kCounters{"honey",
                                          "medicine",
                                          "totalSteps",
                                          "rewardedStepMilestones",
                                          "documentCompletionCount",
                                          "taskCompletionCount",
                                          "honeyFedCount",
                                          "playCount"};
    for (const char* counter : kCounters)
        if (!isZeroNumber(lifeObject, counter)) return false;
    return isEmptyArray(lifeObject, "rewardedDocumentIDs") && isEmptyArray(lifeObject, "rewardedTaskIDs");
}

}  // namespace vessik
