#pragma once

#include <QLoggingCategory>

// The ledger's diagnostics: which rule refused a ledger, never keys, signatures or record contents.
Q_DECLARE_LOGGING_CATEGORY(lcLedger)
