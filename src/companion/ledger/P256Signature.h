#pragma once

#include <string>
#include <string_view>

namespace vessik {

// An ECDSA P-256 signature in strict DER: SEQUENCE of two non-negative INTEGERs r and s of at
// most 256 bits, minimally encoded, nothing after it.
class P256Signature {
public:
    // Throws CryptoError(invalidSignature).
    static P256Signature fromDer(std::string_view der);

    const std::string& derRepresentation() const { return m_der; }

private:
    explicit P256Signature(std::string der) : m_der(std::move(der)) {}

    std::string m_der;
};

}  // namespace vessik
