#include "companion/ledger/P256SigningKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "companion/ledger/CryptoError.h"

namespace vessik {

namespace {

struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void failGeneration(const char* why) {
    throw CryptoError(CryptoError::Kind::keyGenerationFailed, std::string("signing key: ") + why);
}

[[noreturn]] void failSigning() {
    throw CryptoError(CryptoError::Kind::signingFailed, "signing failed");
}

}  // namespace

void P256SigningKey::FreeKey::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

P256SigningKey::P256SigningKey(std::shared_ptr<EVP_PKEY> key, std::string publicKeyDer)
    : m_key(std::move(key)), m_publicKeyDer(std::move(publicKeyDer)) {}

P256SigningKey P256SigningKey::generate() {
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), FreeKey{});
    if (!key) failGeneration("generation failed");
    if (!EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed"))
        failGeneration("cannot select the uncompressed point form");
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) failGeneration("public key cannot be encoded");
    std::string publicKeyDer(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return P256SigningKey(std::move(key), std::move(publicKeyDer));
}

P256Signature P256SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, FreeDigest> context(EVP_MD_CTX_new());
    if (!context) failSigning();
    if (EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, m_key.get(), nullptr) != 1)
        failSigning();
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    if (EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) != 1) failSigning();
    std::string der(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes,
                       message.size()) != 1)
        failSigning();
    der.resize(length);
    return P256Signature::fromDer(der);
}

}  // namespace vessik
