#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibResidenceLedger.h"

// A companion as a runtime publishes it, signed with an authority key made for the test: its
// identity certificate, signed life records, residence ledgers (the genesis signed by the
// authority, later blocks written by the ledger writer), "state" replies and the replica file.
//
//   QuibCompanionSigner quib;
//   const auto desktop = P256SigningKey::generate();            // access "hostKeySha256":
//   const auto here = QuibCompanionSigner::endpoint(desktop);    //   QuibCompanionSigner::keyHash(desktop)
//   auto ledger = quib.genesis(here, QuibCompanionSigner::life("quib"));
//   model.verifyLife({quib.stateFields(ledger), std::nullopt});
namespace vessik::test {

class QuibCompanionSigner {
public:
    static inline const std::string kQuibId = "quib_0f3c2a9e-6b4d-4b7f-9a1e-5c3d2b1a0f9e";
    static inline const std::string kAuthorityHost = "hd_quib-authority";
    static constexpr int64_t kCreatedAtMs = 1'700'000'000'000;

    // A fresh authority key for the companion `quibId`.
    explicit QuibCompanionSigner(std::string quibId = kQuibId);

    const std::string& quibId() const { return m_quibId; }
    const P256SigningKey& authorityKey() const { return m_authority; }
    // Base64 of the authority's SPKI: the ledger's root key.
    std::string rootKey() const;

    // Base64 SPKI and the lower-case hex SHA-256 of the SPKI bytes of a key.
    static std::string spki(const P256SigningKey& key);
    static std::string keyHash(const P256SigningKey& key);
    // A residence endpoint of `key` ("vessik", "dorvo" or "connector").
    static QuibResidenceEndpoint endpoint(const P256SigningKey& key, const std::string& kind = "connector",
                                          const std::string& name = "桌面 · Connector");
    // A life document of that stage with honey and satiety.
    static nlohmann::json life(const std::string& stage, int64_t honey = 3, int64_t satiety = 40);

    // {"payloadB64", "signatureB64"} over exactly `payload`, or over `record` written with
    // sorted keys and no white space.
    static nlohmann::json signBytes(const std::string& payload, const P256SigningKey& key);
    static nlohmann::json sign(const nlohmann::json& record, const P256SigningKey& key);

    // The identity record ("vessik.quib-identity.v1") with the authority's host, key and hash.
    nlohmann::json identity() const;
    // The identity certificate: identity() (or `identity`) signed by the authority.
    nlohmann::json certificate() const { return certificate(identity()); }
    nlohmann::json certificate(const nlohmann::json& identity) const;
    // A "vessik.quib-life.v1" record signed by the authority; without `quibId` when withQuibId is false.
    nlohmann::json signedLife(int64_t version, const nlohmann::json& state, bool withQuibId = true) const;

    // A ledger at height 0: the genesis, signed by the authority, names `birthHolder`; no memories.
    QuibResidenceLedger genesis(const QuibResidenceEndpoint& birthHolder, const nlohmann::json& life,
                                int64_t atMs = kCreatedAtMs) const;
    // One more life block written by the holder (`holderKey`), with a new life when given.
    QuibResidenceLedger appendLife(const QuibResidenceLedger& ledger, const P256SigningKey& holderKey,
                                   const std::optional<nlohmann::json>& life = std::nullopt) const;
    // The companion handed from its holder to `target` (offer by the holder, ready by the target).
    QuibResidenceLedger handOver(const QuibResidenceLedger& ledger, const P256SigningKey& holderKey,
                                 const P256SigningKey& targetKey, const QuibResidenceEndpoint& target) const;

    // The companion fields of a "state" reply: "identityState", "certificate" and "residence"
    // and/or "signedLife"; merge them into a reply that passes the transport's identity checks.
    nlohmann::json stateFields(const std::optional<QuibResidenceLedger>& ledger,
                               const std::optional<nlohmann::json>& signedLife = std::nullopt) const;
    // The replica file ("vessik.quib-state.v1") naming the host `hostDeviceId` / `hostKeySha256`.
    std::string replicaFile(const std::string& hostDeviceId, const std::string& hostKeySha256,
                            const std::optional<QuibResidenceLedger>& ledger) const;

private:
    std::string m_quibId;
    P256SigningKey m_authority;
};

}  // namespace vessik::test
