// One round of the ledger benchmark: verifies three kinds of residence ledger in full and
// incrementally (one new block on top of the accepted rest) and prints the rates with the
// number of signatures each run really checks. bench/ledger/run.sh alternates rounds with
// `openssl speed ecdsap256` and takes the medians.
//
//   ledger_bench [--blocks N] [--seconds S] [--incremental-only]   (the last for profiling)
//
// Output: one "name value" pair per line.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256Signature.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"
#include "companion/ledger/QuibStepAccounting.h"

namespace {

using namespace vessik;

const std::string kQuib = "quib_bench";
constexpr int64_t kStartMs = 1717200000000;  // 2024-06-01T00:00:00Z
constexpr int64_t kBlockGapMs = 600000;      // a block every ten minutes

enum class Kind { plain, steps, mix };

// Builds a ledger block by block the way its holders would sign it, counting the signatures a
// verifier has to check.
class LedgerBuilder {
public:
    explicit LedgerBuilder(const P256SigningKey& root) {
        const std::string life = R"({"stage":"quib"})";
        const std::string memories = "[]";
        m_lifeHash = QuibLedgerBlob::hash(life);
        m_memoriesHash = QuibLedgerBlob::hash(memories);
        QuibResidenceBlock genesis;
        genesis.kind = "genesis";
        genesis.quibId = kQuib;
        genesis.epoch = 1;
        genesis.atMs = kStartMs;
        genesis.holder = m_phoneEndpoint;
        genesis.lifeHash = m_lifeHash;
        genesis.memoriesHash = m_memoriesHash;
        m_ledger.genesis = QuibLedgerBlob::sign(genesis, root);
        m_ledger.lifeB64 = encoding::base64Encode(life);
        m_ledger.memoriesB64 = encoding::base64Encode(memories);
        m_head = m_ledger.genesis.hash();
        m_signatures = 1;
    }

    void life() { append(nextBlock("life")); }

    void steps() {
        auto block = nextBlock("life");
        // The phone's count of the day so far, rising through the day.
        const int64_t steps = 100 + (block.atMs - kStartMs) % 86400000 / 60000 * 7;
        const auto proof = QuibStepObservation::make(
            kQuib, m_stepSource, "UTC", quibDateFromSeconds(static_cast<double>(block.atMs / 1000)), steps);
        json::OrderedJson admission = json::OrderedJson::object();
        admission["protocol"] = "vessik.quib-steps.v1.admission";
        admission["quibId"] = kQuib;
        admission["observationHash"] = proof.hash();
        admission["publicKeySPKI"] = encoding::base64Encode(m_admitter.publicKeyDer());
        admission["acceptedAtMs"] = block.atMs;
        const QuibStepEnvelope envelope{
            proof, QuibLedgerBlob::signPayload(json::dump(ledgerjson::sorted(admission)), m_admitter)};
        auto advanced = QuibStepAccounting::advance(m_accounting, envelope, kQuib, block.atMs);
        if (!advanced) {  // nothing new to credit: an ordinary block instead
            append(std::move(block));
            return;
        }
        m_accounting = std::move(advanced->first);
        block.stepUpdate = std::move(advanced->second);
        append(std::move(block), 2);
    }

    // The companion moves between the owner's phone and desktop.
    void handOver() {
        auto block = nextBlock("handoff");
        const bool toDesktop = m_holderIsPhone;
        const P256SigningKey& holder = toDesktop ? m_phone : m_desktop;
        const P256SigningKey& target = toDesktop ? m_desktop : m_phone;
        const QuibResidenceEndpoint& targetEndpoint = toDesktop ? m_desktopEndpoint : m_phoneEndpoint;
        block.offer = QuibResidenceOffer::make(kQuib, m_head, targetEndpoint, holder);
        block.ready = QuibResidenceReady::make(kQuib, m_head, targetEndpoint, false, target, block.offer->hash());
        append(std::move(block), 2);
        ++m_epoch;
        m_holderIsPhone = !toDesktop;
    }

    const QuibResidenceLedger& ledger() const { return m_ledger; }
    int64_t signatures() const { return m_signatures; }
    // The signatures of the last block alone, its records included.
    int64_t lastBlockSignatures() const { return m_lastBlockSignatures; }

private:
    QuibResidenceBlock nextBlock(const char* kind) {
        QuibResidenceBlock block;
        block.kind = kind;
        block.quibId = kQuib;
        block.height = static_cast<int64_t>(m_ledger.entries.size()) + 1;
        block.epoch = m_epoch;
        block.atMs = kStartMs + block.height * kBlockGapMs;
        block.prev = m_head;
        block.eventId = "bench:" + std::to_string(block.height);
        block.lifeHash = m_lifeHash;
        block.memoriesHash = m_memoriesHash;
        return block;
    }

    void append(QuibResidenceBlock block, int recordSignatures = 0) {
        m_ledger.entries.push_back(QuibLedgerBlob::sign(block, m_holderIsPhone ? m_phone : m_desktop));
        m_head = m_ledger.entries.back().hash();
        m_lastBlockSignatures = 1 + recordSignatures;
        m_signatures += m_lastBlockSignatures;
    }

    P256SigningKey m_phone = P256SigningKey::generate();
    P256SigningKey m_desktop = P256SigningKey::generate();
    P256SigningKey m_stepSource = P256SigningKey::generate();
    P256SigningKey m_admitter = P256SigningKey::generate();
    QuibResidenceEndpoint m_phoneEndpoint = QuibResidenceEndpoint::fromKey(m_phone, "vessik", "Owner's phone");
    QuibResidenceEndpoint m_desktopEndpoint = QuibResidenceEndpoint::fromKey(m_desktop, "connector", "Desk");
    bool m_holderIsPhone = true;
    int64_t m_epoch = 1;
    std::optional<QuibStepAccounting> m_accounting;
    QuibResidenceLedger m_ledger;
    std::string m_head;
    std::string m_lifeHash;
    std::string m_memoriesHash;
    int64_t m_signatures = 0;
    int64_t m_lastBlockSignatures = 0;
};

LedgerBuilder build(Kind kind, const P256SigningKey& root, int blocks) {
    LedgerBuilder builder(root);
    for (int height = 1; height <= blocks; ++height) {
        switch (kind) {
        case Kind::plain: builder.life(); break;
        case Kind::steps: builder.steps(); break;
        case Kind::mix:
            // A day of a real owner: mostly life events, a step count every third block, and the
            // companion moving between phone and desktop now and then.
            if (height % 50 == 25) builder.handOver();
            else if (height % 3 == 0) builder.steps();
            else builder.life();
            break;
        }
    }
    return builder;
}

// The process's processor time: `openssl speed` counts its own the same way, so a busy machine
// slows neither side's figure.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `step` until `seconds` of processor time have passed (at least `minimum` times); returns
// runs per processor second.
template <class Step>
double ratePerSecond(double seconds, int minimum, Step&& step) {
    int runs = 0;
    const double start = cpuSeconds();
    double elapsed = 0;
    do {
        step();
        ++runs;
        elapsed = cpuSeconds() - start;
    } while (runs < minimum || elapsed < seconds);
    return runs / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 1000;
    double seconds = 1;
    bool incrementalOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--incremental-only") == 0) incrementalOnly = true;
        else if (i + 1 < argc && std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
        else blocks = 0;
    }
    if (blocks < 2 || seconds <= 0) {
        std::fprintf(stderr, "usage: ledger_bench [--blocks N>=2] [--seconds S>0] [--incremental-only]\n");
        return 64;
    }

    const auto root = P256SigningKey::generate();
    const std::string rootKey = encoding::base64Encode(root.publicKeyDer());

    // The floor: one signature check through our key type, the key parsed once.
    {
        const auto key = P256PublicKey::fromDer(root.publicKeyDer());
        const std::string payload(300, 'x');
        const auto signature = root.sign(payload);
        std::printf("our_p256_verify_per_s %.1f\n", ratePerSecond(seconds, 100, [&] {
                        if (!key.isValidSignature(signature, payload)) std::abort();
                    }));
    }

    for (const auto& [kind, name] :
         {std::pair{Kind::plain, "plain"}, std::pair{Kind::steps, "steps"}, std::pair{Kind::mix, "mix"}}) {
        const LedgerBuilder built = build(kind, root, blocks);
        const auto full = std::make_shared<const QuibResidenceLedger>(built.ledger());
        auto previous = std::make_shared<QuibResidenceLedger>(built.ledger());
        previous->entries.pop_back();
        const auto previousState = QuibResidenceLedger::verify(previous, kQuib, rootKey);
        const auto state = QuibResidenceLedger::verify(full, kQuib, rootKey, previous.get(), &previousState);
        if (state.height != blocks || QuibResidenceLedger::verify(full, kQuib, rootKey).hash != state.hash) return 70;

        const double fullRuns = incrementalOnly ? 0 : ratePerSecond(seconds, 2, [&] {
            (void)QuibResidenceLedger::verify(full, kQuib, rootKey);
        });
        const double incrementalRuns = ratePerSecond(seconds, 20, [&] {
            (void)QuibResidenceLedger::verify(full, kQuib, rootKey, previous.get(), &previousState);
        });
        // The genesis is read again on every run; the accepted blocks are compared, not checked.
        const int64_t incrementalSignatures = 1 + built.lastBlockSignatures();
        std::printf("%s_signatures %lld\n", name, static_cast<long long>(built.signatures()));
        std::printf("%s_full_signatures_per_s %.1f\n", name, fullRuns * static_cast<double>(built.signatures()));
        std::printf("%s_incremental_signatures %lld\n", name, static_cast<long long>(incrementalSignatures));
        std::printf("%s_incremental_us %.1f\n", name, 1e6 / incrementalRuns);
    }
    return 0;
}
