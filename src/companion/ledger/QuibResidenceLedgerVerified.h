#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibResidenceLedger.h"
#include "companion/ledger/QuibResidenceReady.h"
#include "companion/ledger/QuibStepAccounting.h"

namespace vessik {

// The state a fully checked ledger proves, kept in memory beside the ledger it came from. Only
// verification makes one; it is never written anywhere. Copies share the ledger and the keys.
struct QuibResidenceLedger::Verified {
    std::shared_ptr<const QuibResidenceLedger> ledger;
    std::string rootKey;
    std::string hash;
    QuibResidenceEndpoint holder;
    int64_t epoch = 0;
    int64_t height = 0;
    int64_t atMs = 0;
    std::string life;
    std::string memories;
    QuibResidenceBlock block;
    std::string stage;
    QuibResidenceEndpoint birthHolder;
    std::optional<std::string> legacyRestoreHash;
    std::optional<QuibStepAccounting> stepAccounting;
    // The keys this verification parsed, for the next incremental run.
    std::shared_ptr<const P256KeyCache> keys;

    // Whether this state was computed from exactly `ledger`, for this companion and root key.
    bool authenticates(const QuibResidenceLedger& other, std::string_view quibID, std::string_view key) const;
    // An egg that is not at a home where it may stay.
    bool requiresBirthReturn() const;
    bool allowsTransfer(const QuibResidenceEndpoint& to) const;
    bool allowsReady(const QuibResidenceReady& ready) const;
    bool canRequestResidence(const QuibResidenceEndpoint& as) const;
    // An egg never hatched, cared for or restored onto, without memories.
    bool legacyEligible() const;

private:
    bool mayGoHomeTo(const QuibResidenceEndpoint& endpoint) const;
};

}  // namespace vessik
