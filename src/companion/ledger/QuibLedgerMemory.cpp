#include "companion/ledger/QuibLedgerMemory.h"

#include "companion/ledger/LedgerJson.h"

namespace vessik {

QuibLedgerMemory QuibLedgerMemory::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "memory");
    return QuibLedgerMemory{json::requireString(object, "id"), json::requireNumber(object, "atMs"),
                            json::requireString(object, "markdown")};
}

std::vector<QuibLedgerMemory> QuibLedgerMemory::listFrom(std::string_view memoriesDocument) {
    std::vector<QuibLedgerMemory> records;
    const auto document = json::parse(memoriesDocument);
    for (const auto& element : json::asArray(document, "memories")) records.push_back(fromJson(element));
    return records;
}

}  // namespace vessik
