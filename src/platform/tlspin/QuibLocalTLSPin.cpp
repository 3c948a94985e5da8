/*
 * Decides whether a TLS peer is trusted by comparing it with one pinned certificate. Certificate
 * text is read under the private-file rules and decoded from PEM to DER, and the constructor
 * reduces such bytes to a SHA-256 hash. A presented leaf must match that hash before OpenSSL
 * verifies it as its own anchor. Failures on the way end in an error value or in distrust.
 */
#include "platform/tlspin/QuibLocalTLSPin.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "common/Encoding.h"
#include "common/Sha256.h"

namespace vessik {

namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// With `bytes` null, i2d_X509 allocates the buffer itself, so it must go back through OPENSSL_free
// once copied. A failed encoding gives an empty string, which trusts() refuses.
std::string derOf(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

}  // namespace

QuibLocalTLSPin::QuibLocalTLSPin(std::string_view certificateDer) : m_certificateHash(Sha256::hex(certificateDer)) {}

bool QuibLocalTLSPin::trusts(X509* leaf, STACK_OF(X509) * untrustedChain) const {
    if (!leaf) return false;
    const std::string der = derOf(leaf);
    if (der.empty() || Sha256::hex(der) != m_certificateHash) return false;

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    // Declared after the store so that it is destroyed first: the context points at the store
    // without owning it.
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    if (!store || !context) return false;
    if (X509_STORE_add_cert(store.get(), leaf) != 1) return false;
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrustedChain) != 1) return false;
    // The leaf is its own anchor: a chain that stops at a trusted non-root is complete.
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Has to follow X509_STORE_CTX_init, which gives the context fresh parameters.
    if (X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN) != 1) return false;
    if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) return false;
    // Compared with 1 because an error can also come back as a negative number, which would
    // convert to true.
    return X509_verify_cert(context.get()) == 1;
}

Result<std::string, CertificateFileError> QuibLocalTLSPin::derFromPem(std::string_view pemText) {
    std::string joined;
    std::size_t start = 0;
    // For "AB\nCD" (5 characters) the lines start at 0 and 3, then `start` becomes 6 and the loop
    // ends. After a final newline `start` equals the size, where substr is still valid and gives
    // an empty line.
    while (start <= pemText.size()) {
        std::size_t end = pemText.find('\n', start);
        if (end == std::string_view::npos) end = pemText.size();
        const std::string_view line = pemText.substr(start, end - start);
        if (!line.empty() && !line.starts_with("-----")) joined.append(line);
        start = end + 1;
    }
    auto der = encoding::base64Decode(joined);
    if (!der || der->empty()) return Failure(CertificateFileError::corrupt);
    return std::move(*der);
}

Result<std::string, CertificateFileError> QuibLocalTLSPin::readCertificateFile(const std::string& path,
                                                                               FileCheck* refusal) {
    auto text = readPrivateFile(path, kMaxCertificateFileBytes);
    if (!text) {
        // Written only when the read fails; text that does not decode leaves it untouched.
        if (refusal) *refusal = text.error();
        return Failure(CertificateFileError::unreadable);
    }
    return derFromPem(*text);
}

}  // namespace vessik
