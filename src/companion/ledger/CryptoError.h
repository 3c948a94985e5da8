#pragma once

#include <stdexcept>
#include <string>

namespace vessik {

// The cryptography layer's own errors: a key or signature that does not parse, or a failed
// signing. Kept apart from QuibLedgerError so callers can tell a malformed key from a bad record.
class CryptoError : public std::runtime_error {
public:
    enum class Kind { invalidKey, invalidSignature, signingFailed, keyGenerationFailed };

    CryptoError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}

    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

}  // namespace vessik
