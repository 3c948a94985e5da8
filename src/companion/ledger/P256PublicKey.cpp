#include "companion/ledger/P256PublicKey.h"

#include <array>
#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "companion/ledger/CryptoError.h"
#include "companion/ledger/P256Signature.h"

namespace vessik {

namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes, no unused bits) }.
constexpr std::array<unsigned char, 26> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr unsigned char kUncompressedPoint = 0x04;
constexpr std::size_t kSpkiLength = kSpkiPrefix.size() + 1 + 64;

[[noreturn]] void failKey(const char* why) {
    throw CryptoError(CryptoError::Kind::invalidKey, std::string("public key: ") + why);
}

struct FreeContext {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

void P256PublicKey::FreeKey::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// The key's verification context, set up once: setting one up per check costs about a tenth of
// the check itself. A context is not for two threads at once, hence the lock.
struct P256PublicKey::Verifier {
    std::mutex lock;
    std::unique_ptr<EVP_PKEY_CTX, FreeContext> context;
};

P256PublicKey::P256PublicKey(std::unique_ptr<EVP_PKEY, FreeKey> key, std::unique_ptr<Verifier> verifier,
                             std::string der)
    : m_key(std::move(key)), m_verifier(std::move(verifier)), m_der(std::move(der)) {}

P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;

P256PublicKey P256PublicKey::fromDer(std::string_view spkiDer) {
    if (spkiDer.size() != kSpkiLength) failKey("not a P-256 SubjectPublicKeyInfo of the canonical length");
    if (std::memcmp(spkiDer.data(), kSpkiPrefix.data(), kSpkiPrefix.size()) != 0)
        failKey("not a named-curve P-256 SubjectPublicKeyInfo");
    if (static_cast<unsigned char>(spkiDer[kSpkiPrefix.size()]) != kUncompressedPoint)
        failKey("point is not in uncompressed form");

    // With the encoding fixed by the checks above only the point is left to read; building the
    // key from it directly spares the generic decoder, which costs more than a signature check.
    std::array<unsigned char, 65> point{};
    std::memcpy(point.data(), spkiDer.data() + kSpkiPrefix.size(), point.size());
    char groupName[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, FreeContext> maker(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!maker || EVP_PKEY_fromdata_init(maker.get()) != 1 ||
        EVP_PKEY_fromdata(maker.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        failKey("does not parse");
    std::unique_ptr<EVP_PKEY, FreeKey> key(raw);
    // P-256 has cofactor 1, so a point on the curve other than infinity has the group's order:
    // the quick check is complete, and the full one would add a scalar multiplication, which
    // costs as much as a signature check.
    std::unique_ptr<EVP_PKEY_CTX, FreeContext> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) failKey("point is not a valid P-256 public key");
    if (EVP_PKEY_verify_init(check.get()) != 1) failKey("cannot verify with it");
    auto verifier = std::make_unique<Verifier>();
    verifier->context = std::move(check);
    return P256PublicKey(std::move(key), std::move(verifier), std::string(spkiDer));
}

bool P256PublicKey::isValidSignature(const P256Signature& signature, std::string_view message) const {
    if (!m_verifier) return false;  // moved from
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    const std::string& der = signature.derRepresentation();
    const std::lock_guard guard(m_verifier->lock);
    return EVP_PKEY_verify(m_verifier->context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                           digest.data(), digest.size()) == 1;
}

}  // namespace vessik
