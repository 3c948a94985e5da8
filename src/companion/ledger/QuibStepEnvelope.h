#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibStepObservation.h"

namespace vessik {

class P256KeyCache;

// A signed step observation travelling with the admission that binds it to when it was accepted.
struct QuibStepEnvelope {
    // Signed by the key it names itself; read, never written by this system.
    struct Admission {
        static constexpr std::string_view tag = "vessik.quib-steps.v1.admission";
        static constexpr std::size_t kMaximumPayloadBytes = 4096;

        std::string protocolName;
        std::string quibId;
        std::string observationHash;
        std::string publicKeySPKI;
        int64_t acceptedAtMs = 0;

        static Admission fromJson(const json::Json& value);
    };

    QuibLedgerBlob proof;
    QuibLedgerBlob admission;

    // Both blobs, text for text.
    bool operator==(const QuibStepEnvelope&) const = default;

    // The observation once both blobs are verified and bound together for this companion, with
    // `atMs` the time of the block that records it.
    QuibStepObservation observation(std::string_view quibID, int64_t atMs, P256KeyCache* keys = nullptr) const;

    json::OrderedJson toJson() const;
    static QuibStepEnvelope fromJson(const json::Json& value);
};

}  // namespace vessik
