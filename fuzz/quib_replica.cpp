// The runtime's replica file after the file checks: any bytes either fail with the reader's
// documented errors or give nothing or a snapshot whose ledger verified from its genesis.
#include <string>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibReplica.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/QuibLedgerError.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The host the seed replicas name.
    const std::string hostID = "hd_fuzz";
    const std::string hostKey(64, 'a');
    try {
        const auto snapshot = ConnectorQuibReplica::decode(fuzz::text(data, size), hostID, hostKey);
        if (snapshot) {
            fuzz::require(!snapshot->identityPayload.empty() && snapshot->identityPayload.size() <= 16'384,
                          "the certificate payload is within its cap");
            fuzz::require(snapshot->ledger.isResolved(), "a replica's ledger is whole");
            fuzz::require(snapshot->verified.height == static_cast<int64_t>(snapshot->ledger.entries.size()),
                          "the verified height is the ledger's");
        }
    } catch (const ConnectorQuibReplica::Failure&) {
    } catch (const json::JsonError&) {
    } catch (const CryptoError&) {
    } catch (const QuibLedgerError&) {}
    return 0;
}
