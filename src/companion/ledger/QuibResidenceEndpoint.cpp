#include "companion/ledger/QuibResidenceEndpoint.h"

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/P256KeyCache.h"
#include "companion/ledger/P256PublicKey.h"
#include "companion/ledger/P256SigningKey.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

QuibResidenceEndpoint QuibResidenceEndpoint::fromKey(const P256SigningKey& key, std::string kind, std::string name) {
    const std::string& der = key.publicKeyDer();
    return QuibResidenceEndpoint{idForKey(der), std::move(kind), std::move(name), encoding::base64Encode(der)};
}

std::string QuibResidenceEndpoint::idForKey(std::string_view spkiDer) { return "qer_" + QuibLedgerBlob::hash(spkiDer); }

void QuibResidenceEndpoint::validate(P256KeyCache* keys) const {
    if (kind != "vessik" && kind != "dorvo" && kind != "connector") throw QuibLedgerError::invalid("endpoint.kind");
    if (!ledgerjson::hasAtMostCharacters(name, kMaximumNameCharacters)) throw QuibLedgerError::invalid("endpoint.name");
    const auto keyBytes = encoding::base64Decode(publicKeySPKI);
    if (!keyBytes) throw QuibLedgerError::invalid("endpoint.keyBase64");
    if (id != idForKey(*keyBytes)) throw QuibLedgerError::invalid("endpoint.id");
    if (keys) keys->key(*keyBytes);
    else P256PublicKey::fromDer(*keyBytes);
}

json::OrderedJson QuibResidenceEndpoint::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = id;
    out["kind"] = kind;
    out["name"] = name;
    out["publicKeySPKI"] = publicKeySPKI;
    return out;
}

QuibResidenceEndpoint QuibResidenceEndpoint::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "endpoint");
    return QuibResidenceEndpoint{json::requireString(object, "id"), json::requireString(object, "kind"),
                                 json::requireString(object, "name"), json::requireString(object, "publicKeySPKI")};
}

}  // namespace vessik
