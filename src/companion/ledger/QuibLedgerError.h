#pragma once

#include <exception>
#include <string>

namespace vessik {

// Every failure the companion ledger detects itself. Key and signature parse errors (CryptoError)
// and JSON decoding errors (json::JsonError) are passed on as they are, never turned into this.
class QuibLedgerError : public std::exception {
public:
    enum class Code : int { invalid = 0, fork = 1, notWriter = 2, eggResidenceLocked = 3 };

    // `rule` names the check that failed, for logs and tests; it never reaches the user and
    // never holds record contents (a string literal).
    explicit QuibLedgerError(Code code, const char* rule = "unnamed") noexcept : m_code(code), m_rule(rule) {}

    static QuibLedgerError invalid(const char* rule = "unnamed") noexcept {
        return QuibLedgerError(Code::invalid, rule);
    }
    static QuibLedgerError fork(const char* rule = "unnamed") noexcept { return QuibLedgerError(Code::fork, rule); }
    static QuibLedgerError notWriter(const char* rule = "unnamed") noexcept {
        return QuibLedgerError(Code::notWriter, rule);
    }
    static QuibLedgerError eggResidenceLocked(const char* rule = "unnamed") noexcept {
        return QuibLedgerError(Code::eggResidenceLocked, rule);
    }

    Code code() const noexcept { return m_code; }
    const char* rule() const noexcept { return m_rule; }
    int rawValue() const noexcept { return static_cast<int>(m_code); }
    // The case's user text as written (Simplified Chinese).
    std::string sourceText() const;
    // The user text in the current interface language.
    std::string errorDescription() const;
    // The case's name ("QuibLedgerError.invalid"), for logs and test output.
    const char* what() const noexcept override;

    // The verdict alone: two failures of different rules are the same error to the user.
    bool operator==(const QuibLedgerError& other) const noexcept { return m_code == other.m_code; }

private:
    Code m_code;
    const char* m_rule;
};

}  // namespace vessik
