// devicevault's request and the record data it reads back from the keychain. An accepted
// compare-and-set names the revision after the expected one; every record it would write reads
// back as the same record; any stored data that reads as a record writes back to the same record.
#include "FuzzCheck.h"
#include "helpers/accessory/devicevault/DeviceRecord.h"

using namespace vessik;
using namespace vessik::devicevault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (const auto stored = recordFromData(input)) {
        fuzz::require(stored->revision >= 1 && stored->revision <= kLargestRevision, "stored revision range");
        fuzz::require(recordFromData(recordData(*stored)) == stored, "stored record round trip");
    }
    const auto request = parseRequest(input);
    if (!request) return 0;
    fuzz::require(validAccount(request->account), "account shape");
    if (request->operation != Operation::cas) return 0;
    const auto target = casTarget(*request);
    if (!target) return 0;
    fuzz::require(target->expectedRevision >= 0 && target->next.revision == target->expectedRevision + 1,
                  "revisions advance by one");
    fuzz::require(target->next.value.size() <= kMaximum, "value size");
    fuzz::require(recordFromData(recordData(target->next)) == target->next, "written record reads back");
    return 0;
}
