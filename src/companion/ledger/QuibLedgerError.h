#pragma once

#include <exception>
#include <string>

namespace vessik {

// Every failure the companion ledger detects itself. Key and signature parse errors (CryptoError)
// and JSON decoding errors (json::JsonError) are passed on as they are, never turned into this.
class QuibLedgerError : public std::exception {
public:
    enum class Code : int { invalid = 0, fork = 1, notWriter = 2, eggResidenceLocked = 3 };

    explicit QuibLedgerError(Code code) noexcept : m_code(code) {}

    static QuibLedgerError invalid() noexcept { return QuibLedgerError(Code::invalid); }
    static QuibLedgerError fork() noexcept { return QuibLedgerError(Code::fork); }
    static QuibLedgerError notWriter() noexcept { return QuibLedgerError(Code::notWriter); }
    static QuibLedgerError eggResidenceLocked() noexcept { return QuibLedgerError(Code::eggResidenceLocked); }

    Code code() const noexcept { return m_code; }
    int rawValue() const noexcept { return static_cast<int>(m_code); }
    // The case's user text as written (Simplified Chinese).
    std::string sourceText() const;
    // The user text in the current interface language.
    std::string errorDescription() const;
    // The case's name ("QuibLedgerError.invalid"), for logs and test output.
    const char* what() const noexcept override;

    bool operator==(const QuibLedgerError& other) const noexcept { return m_code == other.m_code; }

private:
    Code m_code;
};

}  // namespace vessik
