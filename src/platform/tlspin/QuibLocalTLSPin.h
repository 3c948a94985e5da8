#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/PrivateFile.h"
#include "common/Result.h"

struct x509_st;        // OpenSSL's X509
struct stack_st_X509;  // OpenSSL's STACK_OF(X509)

// Trust in exactly one certificate: the local runtime's current self-signed leaf. No
// certificate authority, no host name; the pinned leaf is the only anchor and must itself be
// valid now.
namespace vessik {

enum class CertificateFileError {
    unreadable,  // the private-file rules refused the file or it could not be read
    corrupt,     // not the expected PEM text of one certificate
};

class QuibLocalTLSPin {
public:
    // The runtime writes one small certificate; anything larger is not it.
    static constexpr std::size_t kMaxCertificateFileBytes = 64 * 1024;

    // Takes the certificate's DER bytes and keeps only their hash.
    explicit QuibLocalTLSPin(std::string_view certificateDer);

    // SHA-256 of the pinned DER bytes, 64 lower-case hexadecimal digits.
    const std::string& certificateHash() const { return m_certificateHash; }

    // Whether a presented chain is trusted: its leaf hashes to the pin and verifies as an SSL
    // server certificate with itself as the only anchor (validity period included, no host name).
    bool trusts(x509_st* leaf, stack_st_X509* untrustedChain) const;

    // The DER bytes of the PEM text: lines split at "\n" (empty ones dropped), "-----" lines
    // dropped, the rest joined and decoded as strict base64. A carriage return or space fails.
    static Result<std::string, CertificateFileError> derFromPem(std::string_view pemText);

    // Reads the certificate file with the private-file rules (no symbolic link, the user's own,
    // no group or other bits, capped) and decodes it as derFromPem does.
    static Result<std::string, CertificateFileError> readCertificateFile(const std::string& path,
                                                                         FileCheck* refusal = nullptr);

private:
    std::string m_certificateHash;
};

}  // namespace vessik
