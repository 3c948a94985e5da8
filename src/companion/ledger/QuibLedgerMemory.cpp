#include "companion/ledger/QuibLedgerMemory.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

QuibLedgerMemory QuibLedgerMemory::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "memory");
    return QuibLedgerMemory{json::requireString(object, "id"), json::requireNumber(object, "atMs"),
                            json::requireString(object, "markdown")};
}

}  // namespace vessik
