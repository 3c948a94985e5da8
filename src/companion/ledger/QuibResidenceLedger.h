#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/StrictJson.h"
#include "companion/ledger/QuibDate.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerMemory.h"
#include "companion/ledger/QuibMemoryBytesDelta.h"
#include "companion/ledger/QuibStepUpdate.h"

namespace vessik {

class P256KeyCache;
class P256SigningKey;
struct QuibResidenceBlock;

// The container in which a whole residence ledger travels, in full or compact form. In the
// compact form `entries` holds only the blocks above `baseHeight`, and with `memoriesDelta`
// the memories are a delta against the receiver's copy (`memoriesB64` is then empty).
struct QuibResidenceLedger {
    // What a fully checked ledger proves (QuibResidenceLedgerVerified.h).
    struct Verified;

    // What the writer is asked to add: at most one of ready, legacy restore and step update.
    struct AppendArguments {
        std::string quibID{};
        std::string rootKey{};
        const P256SigningKey& key;
        std::optional<std::string> eventID{};
        std::optional<std::string> life{};
        std::optional<std::string> memories{};
        std::optional<QuibLedgerBlob> ready{};
        std::optional<QuibLedgerBlob> offer{};
        std::optional<QuibLedgerBlob> legacyRestore{};
        std::optional<QuibStepUpdate> stepUpdate{};
        std::optional<QuibDate> at{};  // now when absent
        const Verified* verified = nullptr;
    };

    QuibLedgerBlob genesis;
    std::vector<QuibLedgerBlob> entries;
    std::string lifeB64;
    std::string memoriesB64;
    std::optional<int64_t> baseHeight;
    std::optional<std::string> baseHash;
    std::optional<QuibMemoryBytesDelta> memoriesDelta;

    // Blobs compare text for text, so a re-signed entry makes two ledgers differ.
    bool operator==(const QuibResidenceLedger&) const = default;

    // No base height, base hash or memories delta.
    bool isResolved() const { return !baseHeight && !baseHash && !memoriesDelta; }
    // The hash of the block at `height` (the genesis for 0); an undecodable payload hashes as zero bytes.
    std::optional<std::string> blockHash(int64_t height) const;

    // Checks the whole chain against the companion's root key and, when given, against the ledger
    // accepted before and its verified state (then only the new blocks are checked). Throws
    // QuibLedgerError::invalid, fork or eggResidenceLocked, or the record readers' own errors.
    // QuibLedgerError::rule() names the check that failed; refusals are logged under vessik.ledger.
    Verified verify(std::string_view quibID, std::string_view rootKey, const QuibResidenceLedger* previous = nullptr,
                    const Verified* verifiedPrevious = nullptr) const;
    // The same for a ledger held in shared memory: the verified state keeps `ledger` itself
    // instead of a copy, which is what an incremental run on a long ledger would otherwise cost.
    static Verified verify(std::shared_ptr<const QuibResidenceLedger> ledger, std::string_view quibID,
                           std::string_view rootKey, const QuibResidenceLedger* previous = nullptr,
                           const Verified* verifiedPrevious = nullptr);
    // The compact form expanded against the accepted ledger; throws QuibLedgerError::invalid.
    QuibResidenceLedger resolved(const QuibResidenceLedger* previous, const Verified* verifiedPrevious) const;
    // Returns when this ledger extends `previous` unchanged; throws fork for a changed record and
    // invalid for an accepted record that was signed again.
    void requireOriginalPrefix(const QuibResidenceLedger& previous) const;

    // This ledger with one more block signed by the current holder, verified as a reader would.
    // Throws QuibLedgerError::invalid, notWriter, eggResidenceLocked, or the errors of what it calls.
    QuibResidenceLedger appending(const AppendArguments& arguments) const;
    // What a peer holding height `after` with head `hash` needs; this ledger whole when it cannot
    // be cut for that peer. Never throws.
    QuibResidenceLedger delta(int64_t after, std::string_view hash, bool memoryDelta) const;
    // Returns when this older ledger is a true prefix of `current`; throws invalid or fork.
    void validateHistoricalPrefix(const QuibResidenceLedger& current, const Verified& verified, std::string_view quibID,
                                  std::string_view rootKey) const;

    json::OrderedJson toJson() const;
    static QuibResidenceLedger fromJson(const json::Json& value);

private:
    struct Snapshot {
        std::string life;
        std::string memories;
        std::string stage;
        std::vector<QuibLedgerMemory> records;
    };
    // The life and memories documents, checked against `block`'s hashes and read.
    Snapshot snapshotBytes(const QuibResidenceBlock& block) const;
    // verify without the logging; `keys` is this verification's key cache.
    static Verified verifyWith(std::shared_ptr<const QuibResidenceLedger> ledger, std::string_view quibID,
                               std::string_view rootKey, const QuibResidenceLedger* previous,
                               const Verified* verifiedPrevious, const std::shared_ptr<P256KeyCache>& keys);
};

}  // namespace vessik
