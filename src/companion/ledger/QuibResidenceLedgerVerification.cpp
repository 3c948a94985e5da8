// Reading half of the residence ledger: resolution of the compact form and verification.
#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "common/Encoding.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/LedgerLog.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"

namespace vessik {

namespace {

constexpr int64_t kMinimumGenesisMs = 1000000000000;
constexpr int64_t kMaximumTimeMs = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kMaximumMarkdownBytes = 65536;

void require(bool condition, const char* rule) {
    if (!condition) throw QuibLedgerError::invalid(rule);
}

// The life document's only field the ledger reads.
std::string stageOf(std::string_view life) {
    const auto document = json::parse(life);
    return json::requireString(ledgerjson::recordObject(document, "life"), "stage");
}

bool isMemoryId(const std::string& id) {
    static const std::regex pattern("^memory_[a-f0-9]{32}$");
    return std::regex_match(id, pattern);
}

// The signed bytes of a blob read with `key`, decoded as a block, with the hash of those bytes.
struct ReadBlock {
    QuibResidenceBlock block;
    std::string hash;
};

ReadBlock readBlock(const QuibLedgerBlob& blob, std::string_view key, P256KeyCache& keys) {
    const std::string payload = blob.verifiedPayload(key, &keys);
    return ReadBlock{QuibResidenceBlock::fromJson(json::parse(payload)), QuibLedgerBlob::hash(payload)};
}

}  // namespace

std::optional<std::string> QuibResidenceLedger::blockHash(int64_t height) const {
    if (height < 0 || static_cast<uint64_t>(height) > entries.size()) return std::nullopt;
    return height == 0 ? genesis.hash() : entries[static_cast<std::size_t>(height - 1)].hash();
}

QuibResidenceLedger QuibResidenceLedger::resolved(const QuibResidenceLedger* previous,
                                                  const Verified* verifiedPrevious) const {
    QuibResidenceLedger out = *this;
    if (memoriesDelta) {
        const QuibMemoryBytesDelta& delta = *memoriesDelta;
        require(memoriesB64.empty() && previous && !previous->memoriesDelta && previous->genesis == genesis,
                "delta.base");
        const bool identityForHeldMemories =
            verifiedPrevious &&
            verifiedPrevious->authenticates(*previous, verifiedPrevious->block.quibId, verifiedPrevious->rootKey) &&
            delta.protocolName == QuibMemoryBytesDelta::tag && delta.baseHash == verifiedPrevious->block.memoriesHash &&
            delta.targetHash == verifiedPrevious->block.memoriesHash &&
            delta.prefixBytes == static_cast<int64_t>(verifiedPrevious->memories.size()) &&
            delta.targetBytes == static_cast<int64_t>(verifiedPrevious->memories.size()) && delta.suffixBytes == 0 &&
            delta.insertB64.empty();
        if (identityForHeldMemories) {
            out.memoriesB64 = previous->memoriesB64;
        } else {
            const auto base = encoding::base64Decode(previous->memoriesB64);
            require(base.has_value(), "delta.baseBase64");
            out.memoriesB64 = encoding::base64Encode(delta.resolve(*base));
        }
        out.memoriesDelta.reset();
    }
    if (!out.baseHeight) {
        require(!out.baseHash, "compact.hashWithoutHeight");
        return out;
    }
    const int64_t h = *out.baseHeight;
    require(previous && h >= 0 && static_cast<uint64_t>(h) <= previous->entries.size(), "compact.baseHeight");
    require(previous->genesis == genesis, "compact.genesis");
    require(out.baseHash && previous->blockHash(h) == *out.baseHash, "compact.baseHash");
    std::vector<QuibLedgerBlob> joined(previous->entries.begin(), previous->entries.begin() + h);
    joined.insert(joined.end(), entries.begin(), entries.end());
    out.entries = std::move(joined);
    out.baseHeight.reset();
    out.baseHash.reset();
    return out;
}

void QuibResidenceLedger::requireOriginalPrefix(const QuibResidenceLedger& previous) const {
    if (entries.size() < previous.entries.size()) throw QuibLedgerError::fork("prefix.shorter");
    const auto compare = [](const QuibLedgerBlob& accepted, const QuibLedgerBlob& received) {
        if (accepted == received) return;
        // The same record under another signature text is a forged copy, not another history.
        if (accepted.hash() != received.hash()) throw QuibLedgerError::fork("prefix.changedRecord");
        throw QuibLedgerError::invalid("prefix.resigned");
    };
    compare(previous.genesis, genesis);
    for (std::size_t i = 0; i < previous.entries.size(); ++i) compare(previous.entries[i], entries[i]);
}

QuibResidenceLedger::Snapshot QuibResidenceLedger::snapshotBytes(const QuibResidenceBlock& block) const {
    auto life = encoding::base64Decode(lifeB64);
    auto memories = encoding::base64Decode(memoriesB64);
    require(life && memories, "documents.base64");
    require(QuibLedgerBlob::hash(*life) == block.lifeHash && QuibLedgerBlob::hash(*memories) == block.memoriesHash,
            "documents.hash");
    std::string stage = stageOf(*life);
    require(stage == "egg" || stage == "quib" || stage == "regressedEgg", "documents.stage");
    auto records = QuibLedgerMemory::listFrom(*memories);
    std::set<std::string> ids;
    for (const auto& record : records) {
        require(ids.insert(record.id).second, "memories.duplicateId");
        require(isMemoryId(record.id), "memories.id");
        require(std::isfinite(record.atMs) && record.atMs >= 0, "memories.atMs");
        require(record.markdown.size() <= kMaximumMarkdownBytes, "memories.markdownSize");
    }
    return Snapshot{std::move(*life), std::move(*memories), std::move(stage), std::move(records)};
}

QuibResidenceLedger::Verified QuibResidenceLedger::verify(std::string_view quibID, std::string_view rootKey,
                                                          const QuibResidenceLedger* previous,
                                                          const Verified* verifiedPrevious) const {
    // An unchanged ledger costs no copy.
    if (previous && verifiedPrevious && (this == previous || *this == *previous) &&
        verifiedPrevious->authenticates(*this, quibID, rootKey))
        return *verifiedPrevious;
    return verify(std::make_shared<const QuibResidenceLedger>(*this), quibID, rootKey, previous, verifiedPrevious);
}

QuibResidenceLedger::Verified QuibResidenceLedger::verify(std::shared_ptr<const QuibResidenceLedger> ledger,
                                                          std::string_view quibID, std::string_view rootKey,
                                                          const QuibResidenceLedger* previous,
                                                          const Verified* verifiedPrevious) {
    auto keys = std::make_shared<P256KeyCache>();
    if (verifiedPrevious && verifiedPrevious->keys) *keys = *verifiedPrevious->keys;
    try {
        return verifyWith(std::move(ledger), quibID, rootKey, previous, verifiedPrevious, keys);
    } catch (const QuibLedgerError& error) {
        qCInfo(lcLedger) << "ledger refused:" << error.what() << "rule" << error.rule();
        throw;
    } catch (const CryptoError& error) {
        qCInfo(lcLedger) << "ledger refused: a key or signature does not parse, kind" << static_cast<int>(error.kind());
        throw;
    } catch (const json::JsonError&) {
        // The decoder's message may quote the record; only the fact is logged.
        qCInfo(lcLedger) << "ledger refused: a record does not decode";
        throw;
    }
}

QuibResidenceLedger::Verified QuibResidenceLedger::verifyWith(std::shared_ptr<const QuibResidenceLedger> ledger,
                                                              std::string_view quibID, std::string_view rootKey,
                                                              const QuibResidenceLedger* previous,
                                                              const Verified* verifiedPrevious,
                                                              const std::shared_ptr<P256KeyCache>& keys) {
    const QuibResidenceLedger& self = *ledger;
    require(self.isResolved(), "ledger.resolved");
    if (previous && verifiedPrevious && (previous == &self || self == *previous) &&
        verifiedPrevious->authenticates(self, quibID, rootKey))
        return *verifiedPrevious;

    const ReadBlock first = readBlock(self.genesis, rootKey, *keys);
    const QuibResidenceBlock& g = first.block;
    require(g.protocolName == QuibResidenceBlock::tag, "genesis.protocol");
    require(g.kind == "genesis" && g.quibId == quibID, "genesis.kindOrQuib");
    require(g.height == 0 && g.epoch == 1, "genesis.heightOrEpoch");
    require(g.atMs >= kMinimumGenesisMs && g.atMs <= kMaximumTimeMs, "genesis.time");
    require(!g.legacyRestore && !g.stepUpdate && g.holder, "genesis.fields");
    g.holder->validate(keys.get());
    const QuibResidenceEndpoint& birthHolder = *g.holder;

    if (previous) self.requireOriginalPrefix(*previous);

    const std::size_t acceptedCount = previous ? previous->entries.size() : 0;
    std::size_t index = 0;
    QuibResidenceBlock head = g;
    std::string headHash = first.hash;
    QuibResidenceEndpoint holder = birthHolder;
    int64_t epoch = 1;
    std::optional<std::string> legacyRestoreHash;
    std::optional<QuibStepAccounting> steps;
    if (previous && verifiedPrevious) {
        require(verifiedPrevious->authenticates(*previous, quibID, rootKey), "previous.state");
        index = previous->entries.size();
        head = verifiedPrevious->block;
        headHash = verifiedPrevious->hash;
        holder = verifiedPrevious->holder;
        epoch = verifiedPrevious->epoch;
        legacyRestoreHash = verifiedPrevious->legacyRestoreHash;
        steps = verifiedPrevious->stepAccounting;
    }
    int64_t lastTime = head.atMs;
    std::vector<QuibResidenceBlock> added;

    for (; index < self.entries.size(); ++index) {
        ReadBlock read = readBlock(self.entries[index], holder.publicKeySPKI, *keys);
        QuibResidenceBlock& b = read.block;
        require(b.protocolName == QuibResidenceBlock::tag && b.quibId == quibID, "block.protocolOrQuib");
        require(b.prev && *b.prev == headHash, "block.prev");
        require(b.height == static_cast<int64_t>(index) + 1, "block.height");
        require(b.epoch == epoch, "block.epoch");
        require(lastTime <= b.atMs && b.atMs <= kMaximumTimeMs, "block.time");
        require(b.kind == "life" || b.kind == "handoff", "block.kind");

        if (b.kind == "handoff") {
            require(b.ready.has_value(), "handoff.ready");
            const auto ready = QuibResidenceReady::read(*b.ready, quibID, headHash, keys.get());
            if (steps) require(ready.stepsProtocol == QuibStepObservation::name, "handoff.stepsProtocol");
            require(b.offer.has_value(), "handoff.offer");
            const auto offer = QuibResidenceOffer::read(*b.offer, quibID, headHash, holder, keys.get());
            require(ready.target.id != holder.id, "handoff.sameHolder");
            require(b.lifeHash == head.lifeHash && b.memoriesHash == head.memoriesHash, "handoff.documentsChanged");
            require(ready.offerHash && *ready.offerHash == b.offer->hash(), "handoff.offerHash");
            require(offer.target.id == ready.target.id, "handoff.target");
            require(epoch < std::numeric_limits<int64_t>::max(), "handoff.epochRange");
            ++epoch;
            holder = ready.target;
        }
        if (b.legacyRestore) {
            const auto consent = QuibLegacyRestore::readProof(*b.legacyRestore, quibID, headHash, keys.get());
            require(!legacyRestoreHash, "restore.second");
            require(b.kind == "life", "restore.kind");
            // Genesis times lie below 2^53, so the comparison in double precision is exact.
            require(consent.bornAtMs < static_cast<double>(g.atMs), "restore.bornAfterGenesis");
            require(b.eventId && *b.eventId == "legacy:" + consent.sourceArchiveHash, "restore.eventId");
            require(consent.lifeHash == b.lifeHash && consent.memoriesHash == b.memoriesHash, "restore.documents");
            legacyRestoreHash = b.legacyRestore->hash();
        }
        if (b.stepUpdate) {
            require(b.kind == "life" && !b.legacyRestore, "steps.blockKind");
            steps = QuibStepAccounting::verify(*b.stepUpdate, steps, quibID, b.atMs, keys.get());
        }
        if (previous && index >= acceptedCount) added.push_back(b);
        head = std::move(b);
        headHash = std::move(read.hash);
        lastTime = head.atMs;
    }

    Snapshot snapshot = self.snapshotBytes(head);

    if (previous) {
        // Equal bytes hold equal records; only changed memories are read again.
        const bool sameMemories = verifiedPrevious && snapshot.memories == verifiedPrevious->memories;
        if (const auto accepted = sameMemories ? std::nullopt : encoding::base64Decode(previous->memoriesB64)) {
            const auto acceptedRecords = QuibLedgerMemory::listFrom(*accepted);
            if (snapshot.records.size() < acceptedRecords.size() ||
                !std::equal(acceptedRecords.begin(), acceptedRecords.end(), snapshot.records.begin()))
                throw QuibLedgerError::fork("memories.rewritten");
        }
        if (!added.empty()) {
            std::optional<Verified> verifiedHere;
            if (!verifiedPrevious)
                verifiedHere = verifyWith(std::make_shared<const QuibResidenceLedger>(*previous), quibID, rootKey,
                                          nullptr, nullptr, keys);
            const Verified& p = verifiedPrevious ? *verifiedPrevious : *verifiedHere;

            const bool restores =
                std::any_of(added.begin(), added.end(), [](const auto& b) { return b.legacyRestore.has_value(); });
            if (restores) require(p.legacyEligible(), "restore.notEligible");

            if (p.requiresBirthReturn() && !(added.front().legacyRestore && p.legacyEligible())) {
                const bool wentHome = added.size() == 1 && added.front().kind == "handoff" &&
                                      holder.id == p.birthHolder.id && holder.kind == p.birthHolder.kind &&
                                      head.lifeHash == p.block.lifeHash && head.memoriesHash == p.block.memoriesHash;
                if (!wentHome) throw QuibLedgerError::eggResidenceLocked("egg.mustGoHome");
            }
            if (snapshot.stage == "egg") {
                for (const auto& b : added) {
                    if (b.kind != "handoff") continue;
                    if (!b.ready) throw QuibLedgerError::eggResidenceLocked("egg.handoffWithoutReady");
                    const auto ready = QuibResidenceReady::read(*b.ready, quibID, b.prev.value_or(""), keys.get());
                    if (ready.target.id != birthHolder.id || ready.target.kind != birthHolder.kind)
                        throw QuibLedgerError::eggResidenceLocked("egg.awayFromHome");
                }
            }
            if (snapshot.stage == "regressedEgg") {
                for (const auto& b : added)
                    if (b.kind == "handoff" && b.lifeHash == head.lifeHash)
                        throw QuibLedgerError::eggResidenceLocked("regressedEgg.handoff");
            }
        }
    }

    return Verified{std::move(ledger),
                    std::string(rootKey),
                    headHash,
                    holder,
                    epoch,
                    static_cast<int64_t>(self.entries.size()),
                    head.atMs,
                    std::move(snapshot.life),
                    std::move(snapshot.memories),
                    head,
                    std::move(snapshot.stage),
                    birthHolder,
                    legacyRestoreHash,
                    steps,
                    keys};
}

}  // namespace vessik
