// viewcaster's grant record as the file holds it: whatever decodes must encode to a record that
// decodes to the same grants.
#include "FuzzCheck.h"
#include "helpers/viewcaster/PrivacyGrants.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto record = PrivacyGrants::decode(fuzz::text(data, size));
    if (!record) return 0;
    const auto again = PrivacyGrants::decode(PrivacyGrants::encode(*record));
    fuzz::require(again.has_value(), "an encoded record decodes");
    fuzz::require(again->screenRecording == record->screenRecording && again->inputControl == record->inputControl,
                  "grants survive a round trip");
    return 0;
}
