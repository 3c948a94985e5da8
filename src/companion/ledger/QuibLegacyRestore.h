#pragma once

#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibResidenceLedger.h"

namespace vessik {

class P256KeyCache;

// An old source's signed consent to restore its preserved companion onto a new egg, with the
// documents it vouches for.
struct QuibLegacyRestore {
    // The consent, signed by the key of its own source.
    struct Consent {
        static constexpr std::string_view tag = "vessik.quib-residence.v2.legacy-restore";
        static constexpr std::string_view consentText = "restore_preserved_legacy";

        std::string protocolName{tag};
        std::string quibId;
        std::string headHash;
        std::string consent{consentText};
        QuibResidenceEndpoint source;
        std::string sourceArchiveHash;
        std::string lifeHash;
        std::string memoriesHash;
        std::string stage;  // "quib" or "regressedEgg"
        double bornAtMs = 0;

        bool operator==(const Consent&) const = default;

        json::OrderedJson toJson() const;
        static Consent fromJson(const json::Json& value);
    };

    // Consents are smaller than other signed records; the cap applies before anything is parsed.
    static constexpr std::size_t kMaximumConsentBytes = 32768;

    QuibLedgerBlob proof;
    std::string lifeB64;
    std::string memoriesB64;

    bool operator==(const QuibLegacyRestore&) const = default;

    // The consent, checked: within its size cap, signed by its own valid source of kind "vessik"
    // or "dorvo", for this companion and head, with well-formed hashes, stage and birth time.
    static Consent readProof(const QuibLedgerBlob& blob, std::string_view quibID, std::string_view hash,
                             P256KeyCache* keys = nullptr);

    // What a restore checked against the current state brings: its consent and documents.
    struct Validated {
        Consent consent;
        std::string life;
        std::string memories;
    };
    // The writer's check before a restore is written: a consent for the current head, an eligible
    // egg, and documents that match the consent's hashes. Throws QuibLedgerError::invalid or the
    // consent reader's errors.
    Validated validate(std::string_view quibID, const QuibResidenceLedger::Verified& current) const;

    json::OrderedJson toJson() const;
    static QuibLegacyRestore fromJson(const json::Json& value);
};

}  // namespace vessik
