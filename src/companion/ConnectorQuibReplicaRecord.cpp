// The replica's record: decoding, the identity checks and a full verification of the ledger.
#include <regex>

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibReplica.h"

namespace vessik {

namespace {

using Failure = ConnectorQuibReplica::Failure;
using Code = Failure::Code;
using json::Json;

constexpr std::size_t kMaximumCertificateBytes = 16'384;

// The record's optional members: missing or null is absent.

struct Identity {
    std::string protocol;
    std::string quibId;
    int64_t createdAtMs = 0;
    std::string hostDeviceId;
    std::string hostKeySha256;
    std::string publicKeySPKI;

    // Compares all six fields, so a difference in any one of them makes the certificate check in
    // decode fail.
    bool operator==(const Identity&) const = default;

    // The last three fields come from the nested "authority" object and are kept flat here. All
    // six are required.
    static Identity fromJson(const Json& value) {
        json::asObject(value, "identity");
        const Json& authority = json::requireObject(value, "authority");
        return Identity{json::requireString(value, "protocol"),
                        json::requireString(value, "quibId"),
                        json::requireInteger<int64_t>(value, "createdAtMs"),
                        json::requireString(authority, "hostDeviceId"),
                        json::requireString(authority, "hostKeySha256"),
                        json::requireString(authority, "publicKeySPKI")};
    }
};

bool isCompanionId(const std::string& id) {
    // Lower-case hexadecimal only, in groups of 8, 4, 4, 4 and 12:
    // "quib_01234567-89ab-cdef-0123-456789abcdef" passes, the same id in capitals does not. The
    // pattern is compiled once, on first use.
    static const std::regex pattern("^quib_[a-f0-9]{8}-(?:[a-f0-9]{4}-){3}[a-f0-9]{12}$");
    return std::regex_search(id, pattern);
}

}  // namespace

const char* ConnectorQuibReplica::Failure::what() const noexcept {
    switch (m_code) {
    case Code::unsafeFile: return "ConnectorQuibReplica.Failure.unsafeFile";
    case Code::oversized: return "ConnectorQuibReplica.Failure.oversized";
    case Code::invalid: return "ConnectorQuibReplica.Failure.invalid";
    case Code::wrongHost: return "ConnectorQuibReplica.Failure.wrongHost";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new code lacks its text.
    return "ConnectorQuibReplica.Failure";
}

std::optional<ConnectorQuibReplica::Snapshot> ConnectorQuibReplica::decode(std::string_view bytes,
                                                                           const std::string& hostID,
                                                                           const std::string& hostKey) {
    // Decoding: the envelope, the record and its optional members with their own types.
    const Json envelope = json::parse(bytes);
    json::asObject(envelope, "envelope");
    const std::string envelopeProtocol = json::requireString(envelope, "protocol");
    const Json& record = json::requireObject(envelope, "data");
    const std::string recordProtocol = json::requireString(record, "protocol");
    const std::string recordHost = json::requireString(record, "hostDeviceId");
    const std::string recordKey = json::requireString(record, "hostKeySha256");
    // All three optional members are decoded before anything is judged, so a malformed ledger is a
    // decoding error even in a record without an identity.
    std::optional<Identity> identity;
    if (const Json* value = json::optional(record, "identity")) identity = Identity::fromJson(*value);
    std::optional<QuibLedgerBlob> certificate;
    if (const Json* value = json::optional(record, "certificate")) certificate = QuibLedgerBlob::fromJson(*value);
    std::optional<QuibResidenceLedger> residence;
    if (const Json* value = json::optional(record, "residence")) residence = QuibResidenceLedger::fromJson(*value);

    // The protocols are settled before the host is compared, so wrongHost is reported only for a
    // record whose format is known.
    if (envelopeProtocol != "vessik.quib-state.v1" || recordProtocol != "vessik.quib.v1") throw Failure(Code::invalid);
    if (recordHost != hostID || recordKey != hostKey) throw Failure(Code::wrongHost);

    if (!identity) {
        // A record with none of the three members is a valid empty one and gives no snapshot. A
        // certificate or ledger without an identity contradicts itself and is refused.
        if (!certificate && !residence) return std::nullopt;
        throw Failure(Code::invalid);
    }
    if (!certificate) throw Failure(Code::invalid);
    const auto payload = encoding::base64Decode(certificate->payloadB64);
    // The limit applies to the decoded bytes, which later become the snapshot's identityPayload.
    if (!payload || payload->size() > kMaximumCertificateBytes) throw Failure(Code::invalid);

    const auto spki = encoding::base64Decode(identity->publicKeySPKI);
    // The identity must be consistent in itself before its key is used: the SHA-256 of the decoded
    // key has to equal the hash stated beside it. The test of spki stands before its use, so
    // undecodable text is never dereferenced.
    if (identity->protocol != "vessik.quib-identity.v1" || identity->createdAtMs < 1 ||
        !isCompanionId(identity->quibId) || !identity->hostDeviceId.starts_with("hd_") || !spki ||
        Sha256::hex(*spki) != identity->hostKeySha256)
        throw Failure(Code::invalid);

    // The identity in the record is only a plain copy. Reading the certificate with its key must
    // give the same fields, or the record is refused.
    if (certificate->read<Identity>(identity->publicKeySPKI) != *identity) throw Failure(Code::invalid);
    // An identity without a ledger is sound but offers nothing to start from, so the caller sees
    // the same result as for a missing file.
    if (!residence) return std::nullopt;

    // Verification takes the ledger through a shared pointer to const. It cannot be moved out
    // again, so the snapshot below receives a copy.
    auto ledger = std::make_shared<const QuibResidenceLedger>(std::move(*residence));
    QuibResidenceLedger::Verified verified =
        QuibResidenceLedger::verify(ledger, identity->quibId, identity->publicKeySPKI);
    return Snapshot{*payload, *ledger, std::move(verified)};
}

}  // namespace vessik
