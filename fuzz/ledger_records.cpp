// The companion's record readers. The first byte picks the record; the rest is its JSON. Any
// text either fails with the readers' documented errors or gives a record that writes and reads
// back equal (what a signed payload relies on).
#include <string>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibLedgerMemory.h"
#include "companion/ledger/QuibLegacyRestore.h"
#include "companion/ledger/QuibResidenceBlock.h"
#include "companion/ledger/QuibResidenceEndpoint.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"
#include "companion/ledger/QuibStepAccounting.h"
#include "companion/ledger/QuibStepEnvelope.h"
#include "companion/ledger/QuibStepObservation.h"
#include "companion/ledger/QuibStepUpdate.h"
#include "companion/ledger/QuibStepsSnapshot.h"

using namespace vessik;

namespace {

template <class Record>
void roundTrip(const json::Json& value) {
    const Record record = Record::fromJson(value);
    const std::string written = json::dump(ledgerjson::sorted(record.toJson()));
    Record again;
    try {
        again = Record::fromJson(json::parse(written));
    } catch (...) {
        fuzz::broken("a written record reads back");
    }
    fuzz::require(again == record, "a written record reads back equal");
}

template <class Record>
void readOnly(const json::Json& value) {
    (void)Record::fromJson(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto text = fuzz::text(data + 1, size - 1);
    try {
        if (data[0] % 16 == 15) {
            (void)QuibLedgerMemory::listFrom(text);
            return 0;
        }
        const json::Json value = json::parse(text);
        switch (data[0] % 16) {
        case 0: roundTrip<QuibLedgerBlob>(value); break;
        case 1: readOnly<QuibLedgerMemory>(value); break;
        case 2: roundTrip<QuibLegacyRestore>(value); break;
        case 3: roundTrip<QuibLegacyRestore::Consent>(value); break;
        case 4: roundTrip<QuibResidenceBlock>(value); break;
        case 5: roundTrip<QuibResidenceEndpoint>(value); break;
        case 6: roundTrip<QuibResidenceOffer>(value); break;
        case 7: roundTrip<QuibResidenceReady>(value); break;
        case 8: roundTrip<QuibStepAccounting>(value); break;
        case 9: roundTrip<QuibStepAccounting::Day>(value); break;
        case 10: roundTrip<QuibStepEnvelope>(value); break;
        case 11: readOnly<QuibStepEnvelope::Admission>(value); break;
        case 12: roundTrip<QuibStepObservation>(value); break;
        case 13: roundTrip<QuibStepUpdate>(value); break;
        default: readOnly<QuibStepsSnapshot>(value); break;
        }
    } catch (const json::JsonError&) {
    } catch (const QuibLedgerError&) {
    } catch (const CryptoError&) {}
    return 0;
}
