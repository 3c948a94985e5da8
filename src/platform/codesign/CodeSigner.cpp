#include "platform/codesign/CodeSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/PrivateFile.h"
#include "common/UniqueFd.h"
#include "platform/codesign/BundleSeal.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/SignedFile.h"

namespace vessik::codesign {
namespace {

Failure<std::string> loadError(std::string text) { return Failure(std::move(text)); }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

bool copyPrefix(int from, int to, uint64_t length) {
    std::string buffer(1 << 20, '\0');
    uint64_t offset = 0;
    while (offset < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), length - offset));
        const ssize_t count = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || !writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return false;
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

std::optional<CodeSignError> ioError(std::string detail) { return CodeSignError{CodeSignErrc::io, std::move(detail)}; }

}  // namespace

Result<SigningIdentity, std::string> SigningIdentity::load(const std::string& keyPem, const std::string& chainPem) {
    Bio keyInput(BIO_new_file(keyPem.c_str(), "r"), &BIO_free);
    if (!keyInput) return loadError("cannot open the key");
    std::shared_ptr<void> key(PEM_read_bio_PrivateKey(keyInput.get(), nullptr, nullptr, nullptr),
                              [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    if (!key) return loadError("cannot read the key");
    auto* pkey = static_cast<EVP_PKEY*>(key.get());
    char group[64] = {};
    size_t groupLength = 0;
    if (!EVP_PKEY_is_a(pkey, "EC") ||
        EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1")
        return loadError("the key is not a P-256 key");

    Bio chainInput(BIO_new_file(chainPem.c_str(), "r"), &BIO_free);
    if (!chainInput) return loadError("cannot open the certificate chain");
    SigningIdentity identity;
    identity.m_key = std::move(key);
    while (X509* certificate = PEM_read_bio_X509(chainInput.get(), nullptr, nullptr, nullptr)) {
        const std::unique_ptr<X509, decltype(&X509_free)> owner(certificate, &X509_free);
        const bool selfIssued = X509_check_issued(certificate, certificate) == X509_V_OK;
        if (identity.m_certificates.empty()) {
            if (EVP_PKEY_eq(X509_get0_pubkey(certificate), pkey) != 1)
                return loadError("the first certificate is not the key's");
        } else if (selfIssued) {
            continue;  // the root is the verifier's anchor, not part of the signature
        }
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length <= 0) return loadError("cannot encode a certificate");
        identity.m_certificates.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
    if (identity.m_certificates.empty()) return loadError("no certificate in the chain");
    if (identity.m_certificates.size() > kMaxCertificates) return loadError("too many certificates");
    return identity;
}

SigningIdentity SigningIdentity::adhoc() { return SigningIdentity(); }

std::string SigningIdentity::sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    auto* key = static_cast<EVP_PKEY*>(m_key.get());
    size_t length = 0;
    if (!context || !key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return {};
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return {};
    signature.resize(length);
    return signature;
}

std::optional<CodeSignError> signFile(const std::string& path, const std::string& identifier,
                                      const SigningIdentity& identity, const std::optional<Sha256Digest>& sealHash) {
    if (identifier.empty() || identifier.size() > kMaxIdentifier || identifier.find('\0') != std::string::npos)
        return CodeSignError{CodeSignErrc::malformedBlock, "identifier"};
    UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    struct stat status{};
    if (!input || ::fstat(input.get(), &status) != 0) return ioError("open");
    if (!S_ISREG(status.st_mode)) return CodeSignError{CodeSignErrc::unsupportedFile, "not a regular file"};

    // A signed file is re-signed over the same code; a broken block is never signed over.
    uint64_t codeLimit = static_cast<uint64_t>(status.st_size);
    auto existing = readSignedFile(input.get(), false);
    if (existing) {
        codeLimit = existing->block.codeDirectory.codeLimit;
    } else if (existing.error().code != CodeSignErrc::notSigned) {
        return existing.error();
    }
    const auto codeHash = hashPrefix(input.get(), codeLimit);
    if (!codeHash) return ioError("read");

    CodeDirectory directory;
    directory.flags = (sealHash ? kFlagSealed : 0u) | (identity.isAdhoc() ? kFlagAdhoc : 0u);
    directory.codeLimit = codeLimit;
    directory.codeHash = *codeHash;
    if (sealHash) directory.sealHash = *sealHash;
    directory.identifier = identifier;
    SignatureBlock block;
    block.codeDirectoryBytes = directory.encode();
    block.codeDirectory = directory;
    if (!identity.isAdhoc()) {
        block.signature = identity.sign(block.codeDirectoryBytes);
        if (block.signature.empty()) return CodeSignError{CodeSignErrc::badSignature, "signing failed"};
        block.certificates = identity.certificates();
    }
    const std::string payload = block.encodePayload();

    std::string temporary = path + ".signing-XXXXXX";
    UniqueFd output(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!output) return ioError("temporary file");
    const bool written = copyPrefix(input.get(), output.get(), codeLimit) && writeAll(output.get(), payload) &&
                         writeAll(output.get(), encodeTrailer(payload.size())) &&
                         ::fchmod(output.get(), status.st_mode & 07777) == 0 && ::fsync(output.get()) == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ioError("write");
    }
    return std::nullopt;
}

std::optional<CodeSignError> sealBundle(const std::string& bundle, const SigningIdentity& identity) {
    const auto name = bundleExecutableName(bundle);
    const auto identifier = bundleInfoString(bundle, "CFBundleIdentifier");
    if (!name || !identifier) return CodeSignError{CodeSignErrc::notBundle, "Info.plist"};
    const std::string mainRelative = "Contents/MacOS/" + *name;
    const std::string sealFolder = bundle + "/Contents/_CodeSignature";
    if (::mkdir(sealFolder.c_str(), 0755) != 0 && errno != EEXIST) return ioError("seal folder");
    // The seal lists its own folder, so it must exist before the listing is taken.
    auto listing = listBundle(bundle, mainRelative);
    if (!listing) return listing.error();
    if (writeFileAtomically(bundle + "/" + kSealPath, listing->canonical, 0644)) return ioError(kSealPath);
    return signFile(bundle + "/" + mainRelative, *identifier, identity, Sha256::digest(listing->canonical));
}

}  // namespace vessik::codesign
