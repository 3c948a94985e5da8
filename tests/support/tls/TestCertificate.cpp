#include "support/tls/TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace vessik::test {

namespace {

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestCertificate TestCertificate::make(const Options& options) {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    CertPtr certificate(X509_new());
    require(certificate != nullptr, "certificate");
    require(X509_set_version(certificate.get(), 2) == 1, "version");
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;
    uint64_t serialValue = 0;
    for (unsigned char byte : serial) serialValue = (serialValue << 8) | byte;
    require(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serialValue) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), options.notBefore.count()) != nullptr, "time");
    require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), options.notAfter.count()) != nullptr, "time");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    require(
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0) == 1,
        "name");
    require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");

    TestCertificate made;
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    made.keyPem = bioText(keyBio.get());
    BioPtr certBio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(certBio.get(), certificate.get()) == 1, "certificate pem");
    made.certificatePem = bioText(certBio.get());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    require(length > 0, "der");
    made.certificateDer.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return made;
}

}  // namespace vessik::test
