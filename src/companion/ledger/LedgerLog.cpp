#include "companion/ledger/LedgerLog.h"

Q_LOGGING_CATEGORY(lcLedger, "vessik.ledger")
