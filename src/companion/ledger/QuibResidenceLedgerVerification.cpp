// Reading half of the residence ledger: resolution of the compact form and verification.
#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "common/Encoding.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"

namespace vessik {

namespace {

constexpr int64_t kMinimumGenesisMs = 1000000000000;
constexpr int64_t kMaximumTimeMs = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kMaximumMarkdownBytes = 65536;

[[noreturn]] void fail() {
    throw QuibLedgerError::invalid();
}

void require(bool condition) {
    if (!condition) fail();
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

ReadBlock readBlock(const QuibLedgerBlob& blob, std::string_view key, const P256PublicKey* parsedKey = nullptr) {
    const std::string payload = blob.verifiedPayload(key, parsedKey);
    return ReadBlock{QuibResidenceBlock::fromJson(json::parse(payload)), QuibLedgerBlob::hash(payload)};
}

// The current holder's key, parsed once for all the blocks it signs. A key that does not parse
// is left to the blob reader, which reports it in its own order of checks.
class HolderKey {
public:
    const P256PublicKey* parsed(const std::string& keyText) {
        if (keyText != m_text) {
            m_text = keyText;
            m_key.reset();
            if (const auto bytes = encoding::base64Decode(keyText)) {
                try {
                    m_key.emplace(P256PublicKey::fromDer(*bytes));
                } catch (const CryptoError&) {
                }
            }
        }
        return m_key ? &*m_key : nullptr;
    }

private:
    std::string m_text;
    std::optional<P256PublicKey> m_key;
};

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
        require(memoriesB64.empty() && previous && !previous->memoriesDelta && previous->genesis == genesis);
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
            require(base.has_value());
            out.memoriesB64 = encoding::base64Encode(delta.resolve(*base));
        }
        out.memoriesDelta.reset();
    }
    if (!out.baseHeight) {
        require(!out.baseHash);
        return out;
    }
    const int64_t h = *out.baseHeight;
    require(previous && h >= 0 && static_cast<uint64_t>(h) <= previous->entries.size());
    require(previous->genesis == genesis);
    require(out.baseHash && previous->blockHash(h) == *out.baseHash);
    std::vector<QuibLedgerBlob> joined(previous->entries.begin(), previous->entries.begin() + h);
    joined.insert(joined.end(), entries.begin(), entries.end());
    out.entries = std::move(joined);
    out.baseHeight.reset();
    out.baseHash.reset();
    return out;
}

void QuibResidenceLedger::requireOriginalPrefix(const QuibResidenceLedger& previous) const {
    if (entries.size() < previous.entries.size()) throw QuibLedgerError::fork();
    const auto compare = [](const QuibLedgerBlob& accepted, const QuibLedgerBlob& received) {
        if (accepted == received) return;
        // The same record under another signature text is a forged copy, not another history.
        if (accepted.hash() != received.hash()) throw QuibLedgerError::fork();
        throw QuibLedgerError::invalid();
    };
    compare(previous.genesis, genesis);
    for (std::size_t i = 0; i < previous.entries.size(); ++i) compare(previous.entries[i], entries[i]);
}

QuibResidenceLedger::Snapshot QuibResidenceLedger::snapshotBytes(const QuibResidenceBlock& block) const {
    auto life = encoding::base64Decode(lifeB64);
    auto memories = encoding::base64Decode(memoriesB64);
    require(life && memories);
    require(QuibLedgerBlob::hash(*life) == block.lifeHash && QuibLedgerBlob::hash(*memories) == block.memoriesHash);
    std::string stage = stageOf(*life);
    require(stage == "egg" || stage == "quib" || stage == "regressedEgg");
    auto records = QuibLedgerMemory::listFrom(*memories);
    std::set<std::string> ids;
    for (const auto& record : records) {
        require(ids.insert(record.id).second);
        require(isMemoryId(record.id));
        require(std::isfinite(record.atMs) && record.atMs >= 0);
        require(record.markdown.size() <= kMaximumMarkdownBytes);
    }
    return Snapshot{std::move(*life), std::move(*memories), std::move(stage), std::move(records)};
}

QuibResidenceLedger::Verified QuibResidenceLedger::verify(std::string_view quibID, std::string_view rootKey,
                                                          const QuibResidenceLedger* previous,
                                                          const Verified* verifiedPrevious) const {
    require(isResolved());
    if (previous && verifiedPrevious && *this == *previous && verifiedPrevious->authenticates(*this, quibID, rootKey))
        return *verifiedPrevious;

    const ReadBlock first = readBlock(genesis, rootKey);
    const QuibResidenceBlock& g = first.block;
    require(g.protocolName == QuibResidenceBlock::tag && g.kind == "genesis" && g.quibId == quibID);
    require(g.height == 0 && g.epoch == 1 && g.atMs >= kMinimumGenesisMs && g.atMs <= kMaximumTimeMs);
    require(!g.legacyRestore && !g.stepUpdate && g.holder);
    g.holder->validate();
    const QuibResidenceEndpoint& birthHolder = *g.holder;

    if (previous) requireOriginalPrefix(*previous);

    std::size_t index = 0;
    QuibResidenceBlock head = g;
    std::string headHash = first.hash;
    QuibResidenceEndpoint holder = birthHolder;
    int64_t epoch = 1;
    std::optional<std::string> legacyRestoreHash;
    std::optional<QuibStepAccounting> steps;
    if (previous && verifiedPrevious) {
        require(verifiedPrevious->authenticates(*previous, quibID, rootKey));
        index = previous->entries.size();
        head = verifiedPrevious->block;
        headHash = verifiedPrevious->hash;
        holder = verifiedPrevious->holder;
        epoch = verifiedPrevious->epoch;
        legacyRestoreHash = verifiedPrevious->legacyRestoreHash;
        steps = verifiedPrevious->stepAccounting;
    }
    int64_t lastTime = head.atMs;
    HolderKey holderKey;

    for (; index < entries.size(); ++index) {
        const QuibLedgerBlob& entry = entries[index];
        ReadBlock read = readBlock(entry, holder.publicKeySPKI, holderKey.parsed(holder.publicKeySPKI));
        QuibResidenceBlock& b = read.block;
        require(b.protocolName == QuibResidenceBlock::tag && b.quibId == quibID);
        require(b.prev && *b.prev == headHash);
        require(b.height == static_cast<int64_t>(index) + 1 && b.epoch == epoch);
        require(lastTime <= b.atMs && b.atMs <= kMaximumTimeMs);
        require(b.kind == "life" || b.kind == "handoff");

        if (b.kind == "handoff") {
            require(b.ready.has_value());
            const auto ready = QuibResidenceReady::read(*b.ready, quibID, headHash);
            if (steps) require(ready.stepsProtocol == QuibStepObservation::name);
            require(b.offer.has_value());
            const auto offer = QuibResidenceOffer::read(*b.offer, quibID, headHash, holder);
            require(ready.target.id != holder.id);
            require(b.lifeHash == head.lifeHash && b.memoriesHash == head.memoriesHash);
            require(ready.offerHash && *ready.offerHash == b.offer->hash());
            require(offer.target.id == ready.target.id);
            require(epoch < std::numeric_limits<int64_t>::max());
            ++epoch;
            holder = ready.target;
        }
        if (b.legacyRestore) {
            const auto consent = QuibLegacyRestore::readProof(*b.legacyRestore, quibID, headHash);
            require(!legacyRestoreHash);
            require(b.kind == "life");
            // Genesis times lie below 2^53, so the comparison in double precision is exact.
            require(consent.bornAtMs < static_cast<double>(g.atMs));
            require(b.eventId && *b.eventId == "legacy:" + consent.sourceArchiveHash);
            require(consent.lifeHash == b.lifeHash && consent.memoriesHash == b.memoriesHash);
            legacyRestoreHash = b.legacyRestore->hash();
        }
        if (b.stepUpdate) {
            require(b.kind == "life" && !b.legacyRestore);
            steps = QuibStepAccounting::verify(*b.stepUpdate, steps, quibID, b.atMs);
        }
        head = std::move(b);
        headHash = std::move(read.hash);
        lastTime = head.atMs;
    }

    Snapshot snapshot = snapshotBytes(head);

    if (previous) {
        if (const auto accepted = encoding::base64Decode(previous->memoriesB64)) {
            const auto acceptedRecords = QuibLedgerMemory::listFrom(*accepted);
            if (snapshot.records.size() < acceptedRecords.size() ||
                !std::equal(acceptedRecords.begin(), acceptedRecords.end(), snapshot.records.begin()))
                throw QuibLedgerError::fork();
        }
        if (entries.size() > previous->entries.size()) {
            std::vector<QuibResidenceBlock> added;
            for (std::size_t i = previous->entries.size(); i < entries.size(); ++i) {
                const auto payload = encoding::base64Decode(entries[i].payloadB64);
                require(payload.has_value());
                added.push_back(QuibResidenceBlock::fromJson(json::parse(*payload)));
            }
            std::optional<Verified> verifiedHere;
            if (!verifiedPrevious) verifiedHere = previous->verify(quibID, rootKey);
            const Verified& p = verifiedPrevious ? *verifiedPrevious : *verifiedHere;

            const bool restores = std::any_of(added.begin(), added.end(), [](const auto& b) { return b.legacyRestore.has_value(); });
            if (restores) require(p.legacyEligible());

            if (p.requiresBirthReturn() && !(added.front().legacyRestore && p.legacyEligible())) {
                const bool wentHome = added.size() == 1 && added.front().kind == "handoff" &&
                                      holder.id == p.birthHolder.id && holder.kind == p.birthHolder.kind &&
                                      head.lifeHash == p.block.lifeHash && head.memoriesHash == p.block.memoriesHash;
                if (!wentHome) throw QuibLedgerError::eggResidenceLocked();
            }
            if (snapshot.stage == "egg") {
                for (const auto& b : added) {
                    if (b.kind != "handoff") continue;
                    if (!b.ready) throw QuibLedgerError::eggResidenceLocked();
                    const auto ready = QuibResidenceReady::read(*b.ready, quibID, b.prev.value_or(""));
                    if (ready.target.id != birthHolder.id || ready.target.kind != birthHolder.kind)
                        throw QuibLedgerError::eggResidenceLocked();
                }
            }
            if (snapshot.stage == "regressedEgg") {
                for (const auto& b : added)
                    if (b.kind == "handoff" && b.lifeHash == head.lifeHash) throw QuibLedgerError::eggResidenceLocked();
            }
        }
    }

    return Verified{*this,
                    std::string(rootKey),
                    headHash,
                    holder,
                    epoch,
                    static_cast<int64_t>(entries.size()),
                    head.atMs,
                    std::move(snapshot.life),
                    std::move(snapshot.memories),
                    head,
                    std::move(snapshot.stage),
                    birthHolder,
                    legacyRestoreHash,
                    steps};
}

}  // namespace vessik
