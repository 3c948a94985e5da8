#include "companion/ledger/P256Signature.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "companion/ledger/CryptoError.h"

namespace vessik {

namespace {

constexpr int kCoordinateBits = 256;

struct FreeSignature {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

[[noreturn]] void failSignature(const char* why) {
    throw CryptoError(CryptoError::Kind::invalidSignature, std::string("signature: ") + why);
}

}  // namespace

P256Signature P256Signature::fromDer(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* cursor = start;
    std::unique_ptr<ECDSA_SIG, FreeSignature> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!signature) failSignature("not a DER ECDSA signature");
    if (cursor != start + der.size()) failSignature("trailing bytes");

    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    if (BN_is_negative(r) || BN_is_negative(s)) failSignature("negative integer");
    if (BN_num_bits(r) > kCoordinateBits || BN_num_bits(s) > kCoordinateBits) failSignature("integer too large");

    // The parser tolerates some non-minimal encodings; only the one canonical DER form is taken.
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &encoded);
    if (length < 0) failSignature("cannot be encoded");
    const bool canonical =
        std::string_view(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) == der;
    OPENSSL_free(encoded);
    if (!canonical) failSignature("not in canonical DER form");
    return P256Signature(std::string(der));
}

}  // namespace vessik
