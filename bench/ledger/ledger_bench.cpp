// Verifies a 1,000-block residence ledger in full and incrementally (one new block) and prints
// blocks per second, with the rate of bare P-256 signature checks through the same key type.
//
//   ledger_bench [--blocks N] [--seconds S]
//
// Output: one "name value" pair per line, for bench/ledger/run.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Encoding.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace {

using namespace vessik;
using Clock = std::chrono::steady_clock;

const std::string kQuib = "quib_bench";

struct Bench {
    P256SigningKey root = P256SigningKey::generate();
    P256SigningKey holder = P256SigningKey::generate();
    std::string rootKey = encoding::base64Encode(root.publicKeyDer());
    QuibResidenceLedger ledger;

    explicit Bench(int blocks) {
        const std::string life = R"({"stage":"quib"})";
        const std::string memories = "[]";
        QuibResidenceBlock genesis;
        genesis.kind = "genesis";
        genesis.quibId = kQuib;
        genesis.epoch = 1;
        genesis.atMs = 1700000000000;
        genesis.holder = QuibResidenceEndpoint::fromKey(holder, "vessik", "Bench phone");
        genesis.lifeHash = QuibLedgerBlob::hash(life);
        genesis.memoriesHash = QuibLedgerBlob::hash(memories);
        ledger.genesis = QuibLedgerBlob::sign(genesis, root);
        ledger.lifeB64 = encoding::base64Encode(life);
        ledger.memoriesB64 = encoding::base64Encode(memories);
        std::string prev = ledger.genesis.hash();
        for (int height = 1; height <= blocks; ++height) {
            QuibResidenceBlock block;
            block.kind = "life";
            block.quibId = kQuib;
            block.height = height;
            block.epoch = 1;
            block.atMs = genesis.atMs + height * 1000;
            block.prev = prev;
            block.eventId = "bench:" + std::to_string(height);
            block.lifeHash = genesis.lifeHash;
            block.memoriesHash = genesis.memoriesHash;
            ledger.entries.push_back(QuibLedgerBlob::sign(block, holder));
            prev = ledger.entries.back().hash();
        }
    }
};

// Runs `step` until `seconds` have passed (at least `minimum` times); returns runs per second.
template <class Step>
double ratePerSecond(double seconds, int minimum, Step&& step) {
    int runs = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        step();
        ++runs;
        elapsed = Clock::now() - start;
    } while (runs < minimum || elapsed.count() < seconds);
    return runs / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 1000;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    if (blocks < 2 || seconds <= 0) {
        std::fprintf(stderr, "usage: ledger_bench [--blocks N>=2] [--seconds S>0]\n");
        return 64;
    }

    const Bench bench(blocks);
    const auto& full = bench.ledger;
    QuibResidenceLedger previous = full;
    previous.entries.pop_back();
    const auto previousState = previous.verify(kQuib, bench.rootKey);
    if (full.verify(kQuib, bench.rootKey, &previous, &previousState).height != blocks) return 70;

    const double fullRuns = ratePerSecond(seconds, 2, [&] { (void)full.verify(kQuib, bench.rootKey); });
    const double incrementalRuns = ratePerSecond(seconds, 20, [&] {
        (void)full.verify(kQuib, bench.rootKey, &previous, &previousState);
    });
    const double sameAgainRuns = ratePerSecond(seconds / 3, 20, [&] {
        (void)previous.verify(kQuib, bench.rootKey, &previous, &previousState);
    });

    const double copies = ratePerSecond(seconds / 3, 20, [&] {
        QuibResidenceLedger::Verified copy = previousState;
        if (copy.height == 0) std::abort();
    });
    // The floor: one signature check through our key type, key parsed once.
    const auto key = P256PublicKey::fromDer(bench.holder.publicKeyDer());
    const std::string payload = *encoding::base64Decode(full.entries[0].payloadB64);
    const auto signature = P256Signature::fromDer(*encoding::base64Decode(full.entries[0].signatureB64));
    const double signatureChecks = ratePerSecond(seconds, 100, [&] {
        if (!key.isValidSignature(signature, payload)) std::abort();
    });

    std::printf("blocks %d\n", blocks);
    std::printf("full_blocks_per_s %.1f\n", fullRuns * blocks);
    std::printf("full_ledgers_per_s %.3f\n", fullRuns);
    std::printf("incremental_blocks_per_s %.1f\n", incrementalRuns);
    std::printf("unchanged_ledgers_per_s %.1f\n", sameAgainRuns);
    std::printf("our_p256_verify_per_s %.1f\n", signatureChecks);
    // A verified state holds its whole ledger; copying one is what an accepted ledger costs.
    std::printf("state_copies_per_s %.1f\n", copies);
    return 0;
}
