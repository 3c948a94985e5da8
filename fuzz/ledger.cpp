// The residence ledger as it travels. Any text either fails with the readers' documented errors
// or gives a ledger that writes and reads back equal, whose compact form for any peer height
// never throws and expands back to the whole ledger, and whose verification fails cleanly. A
// memories delta is cut against the memories the head block names, so it expands back only where
// the ledger carries those memories; elsewhere the receiver refuses it as invalid.
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedger.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

using namespace vessik;

namespace {

// The companion and root key of the seed ledgers (throwaway test keys), so verification of a
// mutated seed gets past the identity checks into the chain.
constexpr std::string_view kQuibId = "quib_0f3c2a9e6b4d4b7f9a1e5c3d2b1a0f9e";
constexpr std::string_view kRootKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUux6ZBHsQL1uT/AsjuwMNe6QHzelaTUuxVJ49tJy2OAPMmce/"
    "LIg0sV0YYG4Y5AWtQktO9FS+dFn8HMHktCKlw==";

// Whether the carried memories are the ones the head block names.
bool memoriesMatchHead(const QuibResidenceLedger& ledger) {
    const QuibLedgerBlob& head = ledger.entries.empty() ? ledger.genesis : ledger.entries.back();
    const auto payload = encoding::base64Decode(head.payloadB64);
    const auto memories = encoding::base64Decode(ledger.memoriesB64);
    if (!payload || !memories) return false;
    try {
        return QuibResidenceBlock::fromJson(json::parse(*payload)).memoriesHash == QuibLedgerBlob::hash(*memories);
    } catch (const json::JsonError&) {
        return false;
    } catch (const QuibLedgerError&) {
        return false;
    }
}

std::optional<QuibResidenceLedger> compactAndBack(const QuibResidenceLedger& ledger, int64_t after,
                                                  bool memoryDelta) {
    QuibResidenceLedger compact;
    try {
        compact = ledger.delta(after, ledger.blockHash(after).value_or(""), memoryDelta);
    } catch (...) {
        fuzz::broken("delta never throws");
    }
    try {
        return compact.resolved(&ledger, nullptr);
    } catch (const QuibLedgerError& error) {
        if (compact.memoriesDelta && !memoriesMatchHead(ledger) && error.code() == QuibLedgerError::Code::invalid)
            return std::nullopt;
        fuzz::broken("a compact form expands against the ledger it was cut from");
    } catch (...) {
        fuzz::broken("a compact form expands against the ledger it was cut from");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    QuibResidenceLedger ledger;
    try {
        ledger = QuibResidenceLedger::fromJson(json::parse(fuzz::text(data, size)));
    } catch (const json::JsonError&) {
        return 0;
    } catch (const QuibLedgerError&) {
        return 0;
    }

    const auto again = QuibResidenceLedger::fromJson(json::parse(json::dump(ledger.toJson())));
    fuzz::require(again == ledger, "a written ledger reads back equal");

    if (ledger.isResolved()) {
        const auto head = static_cast<int64_t>(ledger.entries.size());
        fuzz::require(compactAndBack(ledger, 0, false) == ledger, "cut at the genesis and expanded");
        fuzz::require(compactAndBack(ledger, head, false) == ledger, "cut at the head and expanded");
        const auto withMemories = compactAndBack(ledger, head, true);
        fuzz::require(!withMemories || *withMemories == ledger, "cut with memories at the head and expanded");
    }

    try {
        (void)ledger.verify(kQuibId, kRootKey);
    } catch (const QuibLedgerError&) {
    } catch (const json::JsonError&) {
    } catch (const CryptoError&) {}
    return 0;
}
