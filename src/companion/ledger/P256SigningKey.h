#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "companion/ledger/P256Signature.h"

namespace vessik {

// A P-256 private signing key; it never leaves this object except as a signature.
class P256SigningKey {
public:
    // Throws CryptoError(keyGenerationFailed).
    static P256SigningKey generate();
    // The key with private scalar `scalar` (32 big-endian bytes, 1 <= d < n); the public half is
    // derived from it. Throws CryptoError(invalidKey).
    static P256SigningKey fromPrivateScalar(std::string_view scalar);

    // DER SubjectPublicKeyInfo of the public half, uncompressed point.
    const std::string& publicKeyDer() const { return m_publicKeyDer; }
    // ECDSA over SHA-256 of `message`; throws CryptoError(signingFailed).
    P256Signature sign(std::string_view message) const;

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const;
    };
    P256SigningKey(std::shared_ptr<EVP_PKEY> key, std::string publicKeyDer);

    std::shared_ptr<EVP_PKEY> m_key;
    std::string m_publicKeyDer;
};

}  // namespace vessik
