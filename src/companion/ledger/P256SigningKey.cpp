#include "companion/ledger/P256SigningKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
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

[[noreturn]] void failImport(const char* why) {
    throw CryptoError(CryptoError::Kind::invalidKey, std::string("signing key: ") + why);
}

struct FreeGroup {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct FreePoint {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct FreeNumber {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct FreeParamBuilder {
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct FreeParams {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct FreeKeyContext {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

std::string publicDerOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

[[noreturn]] void failSigning() { throw CryptoError(CryptoError::Kind::signingFailed, "signing failed"); }

}  // namespace

void P256SigningKey::FreeKey::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

P256SigningKey::P256SigningKey(std::shared_ptr<EVP_PKEY> key, std::string publicKeyDer)
    : m_key(std::move(key)), m_publicKeyDer(std::move(publicKeyDer)) {}

P256SigningKey P256SigningKey::generate() {
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), FreeKey{});
    if (!key) failGeneration("generation failed");
    if (!EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed"))
        failGeneration("cannot select the uncompressed point form");
    std::string publicKeyDer = publicDerOf(key.get());
    if (publicKeyDer.empty()) failGeneration("public key cannot be encoded");
    return P256SigningKey(std::move(key), std::move(publicKeyDer));
}

P256SigningKey P256SigningKey::fromPrivateScalar(std::string_view scalar) {
    if (scalar.size() != 32) failImport("the private scalar is not 32 bytes");
    std::unique_ptr<EC_GROUP, FreeGroup> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BIGNUM, FreeNumber> d(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d) failImport("out of memory");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        failImport("the private scalar is outside 1 ... n - 1");
    std::unique_ptr<EC_POINT, FreePoint> point(EC_POINT_new(group.get()));
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1)
        failImport("the public point cannot be derived");
    unsigned char octets[65];
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, octets, sizeof octets, nullptr) !=
        sizeof octets)
        failImport("the public point cannot be encoded");

    std::unique_ptr<OSSL_PARAM_BLD, FreeParamBuilder> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets) != 1)
        failImport("parameters cannot be built");
    std::unique_ptr<OSSL_PARAM, FreeParams> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        failImport("the key cannot be made");
    std::shared_ptr<EVP_PKEY> key(raw, FreeKey{});
    std::string publicKeyDer = publicDerOf(key.get());
    if (publicKeyDer.empty()) failImport("public key cannot be encoded");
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
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes, message.size()) !=
        1)
        failSigning();
    der.resize(length);
    return P256Signature::fromDer(der);
}

}  // namespace vessik
