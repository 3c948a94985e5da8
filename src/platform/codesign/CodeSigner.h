#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "common/Sha256.h"
#include "platform/codesign/CodeSignError.h"

// Signing executables and sealing bundles. Used by the build's signing tool and by tests; the
// shipped programs only verify.
namespace vessik::codesign {

class SigningIdentity {
public:
    // A P-256 private key and its certificate chain (leaf first, then intermediates; the root
    // may follow and is dropped), both PEM files.
    static Result<SigningIdentity, std::string> load(const std::string& keyPem, const std::string& chainPem);
    // No key and no certificate: the signature is ad hoc.
    static SigningIdentity adhoc();

    bool isAdhoc() const { return m_key == nullptr; }
    std::string sign(const std::string& message) const;  // DER ECDSA over SHA-256; empty on failure
    const std::vector<std::string>& certificates() const { return m_certificates; }

private:
    std::shared_ptr<void> m_key;  // EVP_PKEY
    std::vector<std::string> m_certificates;
};

// Replaces any signature of the file with a new one for `identifier`; with `sealHash` the file
// is a bundle's main executable. The file is rewritten through a temporary file and a rename,
// keeping its mode.
std::optional<CodeSignError> signFile(const std::string& path, const std::string& identifier,
                                      const SigningIdentity& identity,
                                      const std::optional<Sha256Digest>& sealHash = std::nullopt);

// Writes the bundle's seal over every file below it, then signs the main executable (named by
// Info.plist) with the bundle identifier and the seal's hash. Executables inside must be signed
// before: their signed bytes are what the seal records.
std::optional<CodeSignError> sealBundle(const std::string& bundle, const SigningIdentity& identity);

}  // namespace vessik::codesign
