// The memories document's byte delta. The input is a base document and, after a NUL, a target
// document. When the delta maker finds a delta it must rebuild the target from the base, and
// write and read back equal; a delta read from the target's bytes applies or fails cleanly.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLedgerMemory.h"
#include "companion/ledger/QuibMemoryBytesDelta.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    const auto base = input.substr(0, split);
    const auto target = input.substr(split + 1);

    const bool baseIsDocument = QuibMemoryBytesDelta::isMemoriesDocument(base);
    if (const auto delta = QuibMemoryBytesDelta::make(target, QuibLedgerBlob::hash(base))) {
        fuzz::require(QuibMemoryBytesDelta::isMemoriesDocument(target), "only a document has a delta");
        if (baseIsDocument) {
            try {
                fuzz::require(delta->resolve(base) == target, "a made delta rebuilds the target");
            } catch (const QuibLedgerError&) {
                fuzz::broken("a made delta applies to its base");
            }
        }
        const auto again = QuibMemoryBytesDelta::fromJson(json::parse(json::dump(delta->toJson())));
        fuzz::require(again == *delta, "a delta writes and reads back equal");
    }

    try {
        const auto delta = QuibMemoryBytesDelta::fromJson(json::parse(target));
        const std::string result = delta.resolve(base);
        fuzz::require(QuibLedgerBlob::hash(result) == delta.targetHash, "a resolved delta has its target hash");
    } catch (const json::JsonError&) {
    } catch (const QuibLedgerError&) {}

    try {
        const auto appended = QuibMemoryBytesDelta::appending({std::string(target)}, base);
        fuzz::require(QuibMemoryBytesDelta::isMemoriesDocument(appended), "appending keeps a document");
        const auto before = QuibLedgerMemory::listFrom(base).size();
        fuzz::require(QuibLedgerMemory::listFrom(appended).size() == before + 1, "appending adds one record");
    } catch (const json::JsonError&) {
    } catch (const QuibLedgerError&) {}
    return 0;
}
