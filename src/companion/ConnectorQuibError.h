#pragma once

#include <stdexcept>

#include "platform/tlspin/PinnedHttpsSession.h"

// The companion model's own failures. File and parse errors of the layers below (std::system_error,
// json::JsonError, StatusFileError, QuibLedgerError) pass through unchanged.
namespace vessik {

class ConnectorQuibFileError : public std::runtime_error {
public:
    enum class Code {
        readCorruptFile,  // a file or reply failed a check
        readUnknown,      // the request cannot be formed: no session, token, port or address
        writeFileExists,  // an operation is already pending
        writeUnknown,     // the pending file's folder cannot be opened
    };

    explicit ConnectorQuibFileError(Code code, const char* check = "");
    Code code() const { return m_code; }
    // Which check failed; a string literal, never file or reply contents.
    const char* check() const { return m_check; }

private:
    Code m_code;
    const char* m_check;
};

// The runtime no longer knows the polled operation, or its receipt expired.
class ConnectorQuibReceiptFailure : public std::runtime_error {
public:
    ConnectorQuibReceiptFailure() : std::runtime_error("noRecoverableReceipt") {}
};

// The pinned exchange failed (pin refused, time-out, connection, cancellation).
class ConnectorQuibTransportError : public std::runtime_error {
public:
    explicit ConnectorQuibTransportError(PinnedHttpsError error)
        : std::runtime_error(describe(error.code)), m_error(std::move(error)) {}
    const PinnedHttpsError& error() const { return m_error; }

private:
    PinnedHttpsError m_error;
};

}  // namespace vessik
