// Writing half of the residence ledger: one more signed block, the compact form for a peer,
// and the check that an older copy is a true prefix.
#include <algorithm>
#include <cmath>

#include "common/Encoding.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace vessik {

namespace {

// Block times are whole milliseconds, truncated toward zero; the range is checked before converting.
int64_t blockTimeMs(QuibDate date) {
    const double ms = std::trunc(date.time_since_epoch().count() * 1000.0);
    if (!std::isfinite(ms) || ms < -9223372036854775808.0 || ms >= 9223372036854775808.0)
        throw QuibLedgerError::invalid();
    return static_cast<int64_t>(ms);
}

}  // namespace

QuibResidenceLedger QuibResidenceLedger::appending(const AppendArguments& arguments) const {
    const std::string& quibID = arguments.quibID;
    std::optional<Verified> verifiedHere;
    if (!arguments.verified) verifiedHere = verify(quibID, arguments.rootKey);
    const Verified& current = arguments.verified ? *arguments.verified : *verifiedHere;
    if (!current.authenticates(*this, quibID, arguments.rootKey)) throw QuibLedgerError::invalid();

    if (QuibResidenceEndpoint::idForKey(arguments.key.publicKeyDer()) != current.holder.id)
        throw QuibLedgerError::notWriter();

    std::string kind;
    std::string life;
    std::string memories;
    if (arguments.ready) {
        const auto ready = QuibResidenceReady::read(*arguments.ready, quibID, current.hash);
        if (!current.allowsReady(ready)) throw QuibLedgerError::eggResidenceLocked();
        kind = "handoff";
        life = current.life;
        memories = current.memories;
    } else {
        // An egg that must go home may only be handed back, or restored onto while untouched.
        if (current.requiresBirthReturn() && !arguments.legacyRestore) throw QuibLedgerError::eggResidenceLocked();
        kind = "life";
        life = arguments.life.value_or(current.life);
        memories = arguments.memories.value_or(current.memories);
    }

    QuibResidenceBlock block;
    block.kind = kind;
    block.quibId = quibID;
    block.height = current.height + 1;
    block.epoch = current.epoch;
    block.atMs = std::max(current.atMs, blockTimeMs(arguments.at.value_or(quibDateNow())));
    block.prev = current.hash;
    block.ready = arguments.ready;
    block.eventId = arguments.eventID;
    block.offer = arguments.offer;
    block.lifeHash = QuibLedgerBlob::hash(life);
    block.memoriesHash = QuibLedgerBlob::hash(memories);

    if (arguments.stepUpdate) {
        if (arguments.ready || arguments.legacyRestore) throw QuibLedgerError::invalid();
        block.stepUpdate = arguments.stepUpdate;
    } else if (arguments.legacyRestore) {
        if (arguments.ready) throw QuibLedgerError::invalid();
        const auto consent = QuibLegacyRestore::readProof(*arguments.legacyRestore, quibID, current.hash);
        if (!current.legacyEligible()) throw QuibLedgerError::invalid();
        if (block.lifeHash != consent.lifeHash || block.memoriesHash != consent.memoriesHash)
            throw QuibLedgerError::invalid();
        block.legacyRestore = arguments.legacyRestore;
    }

    QuibResidenceLedger extended = *this;
    extended.entries.push_back(QuibLedgerBlob::sign(block, arguments.key));
    extended.lifeB64 = encoding::base64Encode(life);
    extended.memoriesB64 = encoding::base64Encode(memories);
    extended.verify(quibID, arguments.rootKey, this, &current);
    return extended;
}

QuibResidenceLedger QuibResidenceLedger::delta(int64_t after, std::string_view hash, bool memoryDelta) const {
    if (baseHeight || memoriesDelta) return *this;
    if (after < 0 || static_cast<uint64_t>(after) > entries.size() || blockHash(after) != hash) return *this;
    QuibResidenceLedger out = *this;
    out.entries.assign(entries.begin() + after, entries.end());
    out.baseHeight = after;
    out.baseHash = std::string(hash);
    if (!memoryDelta) return out;
    try {
        const QuibLedgerBlob& base = after == 0 ? genesis : entries[static_cast<std::size_t>(after - 1)];
        const auto payload = encoding::base64Decode(base.payloadB64);
        const auto memories = encoding::base64Decode(memoriesB64);
        if (!payload || !memories) return out;
        const auto block = QuibResidenceBlock::fromJson(json::parse(*payload));
        if (auto made = QuibMemoryBytesDelta::make(*memories, block.memoriesHash)) {
            out.memoriesDelta = std::move(*made);
            out.memoriesB64.clear();
        }
    } catch (const json::JsonError&) {
        // A block that does not decode leaves the memories whole.
    }
    return out;
}

void QuibResidenceLedger::validateHistoricalPrefix(const QuibResidenceLedger& current, const Verified& verified,
                                                   std::string_view quibID, std::string_view rootKey) const {
    if (!verified.authenticates(current, quibID, rootKey) || !isResolved()) throw QuibLedgerError::invalid();
    if (entries.size() >= current.entries.size()) throw QuibLedgerError::invalid();
    if (genesis.payloadB64 != current.genesis.payloadB64) throw QuibLedgerError::fork();
    if (genesis.signatureB64 != current.genesis.signatureB64 ||
        !std::equal(entries.begin(), entries.end(), current.entries.begin()))
        throw QuibLedgerError::fork();
    const QuibLedgerBlob& head = entries.empty() ? genesis : entries.back();
    const auto payload = encoding::base64Decode(head.payloadB64);
    if (!payload) throw QuibLedgerError::invalid();
    const auto block = QuibResidenceBlock::fromJson(json::parse(*payload));
    const Snapshot snapshot = snapshotBytes(block);
    const auto held = QuibLedgerMemory::listFrom(verified.memories);
    if (snapshot.records.size() > held.size() ||
        !std::equal(snapshot.records.begin(), snapshot.records.end(), held.begin()))
        throw QuibLedgerError::fork();
}

}  // namespace vessik
