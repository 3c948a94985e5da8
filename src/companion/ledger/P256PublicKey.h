#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace vessik {

class P256Signature;

// A P-256 public key taken from DER SubjectPublicKeyInfo. Only the canonical form is accepted
// (named curve prime256v1, uncompressed point, no trailing bytes), so one key has one encoding
// and therefore one endpoint id.
class P256PublicKey {
public:
    // Throws CryptoError(invalidKey).
    static P256PublicKey fromDer(std::string_view spkiDer);

    P256PublicKey(P256PublicKey&&) noexcept;
    P256PublicKey& operator=(P256PublicKey&&) noexcept;
    ~P256PublicKey();

    // ECDSA over SHA-256 of `message`. Callable from several threads.
    bool isValidSignature(const P256Signature& signature, std::string_view message) const;
    const std::string& derRepresentation() const { return m_der; }

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const;
    };
    struct Verifier;
    P256PublicKey(std::unique_ptr<EVP_PKEY, FreeKey> key, std::unique_ptr<Verifier> verifier, std::string der);

    std::unique_ptr<EVP_PKEY, FreeKey> m_key;
    std::unique_ptr<Verifier> m_verifier;
    std::string m_der;
};

}  // namespace vessik
