#pragma once

#include <optional>
#include <string>

#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"
#include "support/quib/QuibCompanionSigner.h"

namespace vessik::test {

// A companion's residence as the devices around this desktop write it: the authority signs the
// genesis and the certificate, each holder signs its own blocks through the ledger writer (each
// block checked against the state before it, so long ledgers stay cheap to write), and the other
// devices sign their offers and readies. This desktop's key stands for the runtime's host key.
class QuibResidenceStory {
public:
    using Json = nlohmann::json;

    static inline const std::string kQuibID = QuibCompanionSigner::kQuibId;

    QuibCompanionSigner signer;
    P256SigningKey desktopKey = P256SigningKey::generate();
    P256SigningKey phoneKey = P256SigningKey::generate();
    P256SigningKey otherKey = P256SigningKey::generate();
    QuibResidenceEndpoint desktop = QuibResidenceEndpoint::fromKey(desktopKey, "connector", "桌面 · Connector");
    QuibResidenceEndpoint phone = QuibResidenceEndpoint::fromKey(phoneKey, "vessik", "Owner's phone");
    QuibResidenceEndpoint other = QuibResidenceEndpoint::fromKey(otherKey, "connector", "Other desk");

    // The host key hash this desktop's access file and the runtime's replies carry.
    std::string hostKeySha256() const { return desktop.id.substr(4); }
    std::string rootKey() const { return signer.rootKey(); }

    // A new ledger: the genesis names `holder` (the birth holder) with a life in `stage`.
    void begin(const QuibResidenceEndpoint& holder, const std::string& stage) {
        ledger = signer.genesis(holder, QuibCompanionSigner::life(stage));
        verified = ledger.verify(kQuibID, rootKey());
    }
    // One life block by the holder; `stage` changes the life's stage.
    void live(std::optional<std::string> stage = std::nullopt) {
        Json life = json::parse(verified.life);
        if (stage) life["stage"] = *stage;
        life["honey"] = life.value("honey", 0) + 1;
        append({.quibID = kQuibID,
                .rootKey = rootKey(),
                .key = holderKey(),
                .eventID = "story:" + std::to_string(verified.height + 1),
                .life = life.dump(),
                .verified = &verified});
    }
    // The holder hands the companion to `to`, whose key signs the ready.
    void handTo(const P256SigningKey& key, const QuibResidenceEndpoint& to) {
        const auto offered = offer(to);
        const auto accepted = ready(key, to, false, offered.hash());
        append({.quibID = kQuibID,
                .rootKey = rootKey(),
                .key = holderKey(),
                .ready = accepted,
                .offer = offered,
                .verified = &verified});
    }

    QuibLedgerBlob offer(const QuibResidenceEndpoint& to) const {
        return QuibResidenceOffer::make(kQuibID, verified.hash, to, holderKey());
    }
    QuibLedgerBlob ready(const P256SigningKey& key, const QuibResidenceEndpoint& from, bool requested,
                         std::optional<std::string> offerHash = std::nullopt,
                         std::optional<int64_t> requestEpoch = std::nullopt) const {
        return QuibResidenceReady::make(kQuibID, verified.hash, from, requested, key, std::move(offerHash),
                                        requestEpoch);
    }
    static Json json(const QuibLedgerBlob& blob) { return json::parse(json::dump(blob.toJson())); }
    Json residence() const { return json::parse(json::dump(ledger.toJson())); }

    const P256SigningKey& holderKey() const {
        if (verified.holder.id == desktop.id) return desktopKey;
        if (verified.holder.id == phone.id) return phoneKey;
        return otherKey;
    }

    // The companion fields of a runtime reply describing this ledger.
    Json fields() const { return signer.stateFields(ledger); }

    QuibResidenceLedger ledger;
    QuibResidenceLedger::Verified verified;

private:
    void append(const QuibResidenceLedger::AppendArguments& arguments) {
        QuibResidenceLedger extended = ledger.appending(arguments);
        verified = extended.verify(kQuibID, rootKey(), &ledger, &verified);
        ledger = std::move(extended);
    }
};

}  // namespace vessik::test
