#include "companion/ledger/QuibResidenceLink.h"

namespace vessik {

json::OrderedJson QuibResidenceLink::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["quibId"] = quibId;
    out["headHash"] = headHash;
    out["targetHostDeviceId"] = targetHostDeviceId;
    out["targetHostKeySha256"] = targetHostKeySha256;
    return out;
}

}  // namespace vessik
