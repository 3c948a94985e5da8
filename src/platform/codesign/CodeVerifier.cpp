#include "platform/codesign/CodeVerifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/PrivateFile.h"
#include "common/UniqueFd.h"
#include "platform/bundle/InfoPlist.h"
#include "platform/codesign/BundleSeal.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/SignedFile.h"

namespace vessik::codesign {
namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Failure<CodeSignError> fail(CodeSignErrc code, std::string detail) {
    return Failure(CodeSignError{code, std::move(detail)});
}

std::optional<X509Ptr> parseCertificate(const std::string& der) {
    auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
    return certificate;
}

bool isP256(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == "prime256v1";
}

bool signatureMatches(EVP_PKEY* key, const std::string& signature, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Exactly one OU in the subject, as UTF-8.
std::optional<std::string> organisationalUnit(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) return std::nullopt;
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length <= 0 || !text) return std::nullopt;
    std::string value(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    if (value.find('\0') != std::string::npos) return std::nullopt;
    return value;
}

CodeSignature summarise(const SignedFile& file, std::string team) {
    const auto& directory = file.block.codeDirectory;
    return CodeSignature{directory.identifier, std::move(team),    directory.adhoc(),
                         file.directoryHash,   directory.sealed(), directory.sealHash};
}

}  // namespace

struct CodeVerifier::Anchor {
    X509Ptr certificate;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store{nullptr, &X509_STORE_free};
};

CodeVerifier::CodeVerifier(std::string_view anchorPem) : m_anchor(std::make_unique<Anchor>()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(anchorPem.data(), static_cast<int>(anchorPem.size())), &BIO_free);
    if (!input) return;
    m_anchor->certificate.reset(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if (!m_anchor->certificate) return;
    m_anchor->store.reset(X509_STORE_new());
    if (!m_anchor->store || X509_STORE_add_cert(m_anchor->store.get(), m_anchor->certificate.get()) != 1)
        m_anchor->store.reset();
}

CodeVerifier::~CodeVerifier() = default;

const CodeVerifier& CodeVerifier::maker() {
    static const CodeVerifier verifier(makerAnchorPem());
    return verifier;
}

bool CodeVerifier::valid() const { return m_anchor->store != nullptr; }

Result<CodeSignature, CodeSignError> CodeVerifier::checkBlock(const SignatureBlock& block) const {
    SignedFile file{block, Sha256::digest(block.codeDirectoryBytes)};
    if (block.codeDirectory.adhoc()) return summarise(file, {});
    if (!valid()) return fail(CodeSignErrc::untrustedChain, "no anchor");
    if (block.certificates.empty() || block.signature.empty())
        return fail(CodeSignErrc::malformedBlock, "no certificate");

    std::vector<X509Ptr> certificates;
    for (const auto& der : block.certificates) {
        auto certificate = parseCertificate(der);
        if (!certificate) return fail(CodeSignErrc::malformedBlock, "certificate");
        certificates.push_back(std::move(*certificate));
    }
    X509* leaf = certificates.front().get();
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (!isP256(key)) return fail(CodeSignErrc::untrustedChain, "leaf key is not P-256");
    if (!signatureMatches(key, block.signature, block.codeDirectoryBytes))
        return fail(CodeSignErrc::badSignature, "code directory signature");

    const auto freeStack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> intermediates(sk_X509_new_null(), freeStack);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!intermediates || !context) return fail(CodeSignErrc::io, "out of memory");
    for (std::size_t i = 1; i < certificates.size(); ++i) sk_X509_push(intermediates.get(), certificates[i].get());
    if (X509_STORE_CTX_init(context.get(), m_anchor->store.get(), leaf, intermediates.get()) != 1)
        return fail(CodeSignErrc::io, "chain context");
    // A signature stays good after its certificate expires: there is no trusted time stamp to
    // tell when it was made, and installed copies must keep working.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()),
                                X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(context.get()) != 1) return fail(CodeSignErrc::untrustedChain, "chain");
    if (X509_check_ca(leaf) != 0) return fail(CodeSignErrc::untrustedChain, "leaf is a certificate authority");
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return fail(CodeSignErrc::untrustedChain, "leaf is not for code signing");
    auto team = organisationalUnit(leaf);
    if (!team || team->empty()) return fail(CodeSignErrc::untrustedChain, "leaf has no single team");
    return summarise(file, std::move(*team));
}

Result<CodeSignature, CodeSignError> CodeVerifier::verifyOpenFile(int fd) const {
    auto file = readSignedFile(fd, true);
    if (!file) return Failure(file.error());
    return checkBlock(file->block);
}

Result<CodeSignature, CodeSignError> CodeVerifier::verifyFile(const std::string& path) const {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fail(CodeSignErrc::io, "open");
    return verifyOpenFile(fd.get());
}

Result<CodeSignature, CodeSignError> CodeVerifier::verifyBundle(const std::string& bundle,
                                                                Validation validation) const {
    const auto name = bundleExecutableName(bundle);
    if (!name) return fail(CodeSignErrc::notBundle, "Info.plist");
    const std::string mainRelative = "Contents/MacOS/" + *name;
    const std::string mainPath = bundle + "/" + mainRelative;
    struct stat status{};
    if (::lstat(mainPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(CodeSignErrc::notBundle, "main executable");
    UniqueFd mainFd(::open(mainPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!mainFd) return fail(CodeSignErrc::io, "main executable");
    auto main = verifyOpenFile(mainFd.get());
    if (!main) return main;
    if (!main->sealed) return fail(CodeSignErrc::sealMissing, "main executable carries no seal");

    const std::string sealPath = bundle + "/" + kSealPath;
    if (::lstat(sealPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(CodeSignErrc::sealMissing, kSealPath);
    if (status.st_mode & kUnsafeModeBits) return fail(CodeSignErrc::unsafeMode, kSealPath);
    const auto sealed = readRegularFile(sealPath, kMaxSealSize);
    if (!sealed) return fail(CodeSignErrc::io, kSealPath);
    if (Sha256::digest(*sealed) != main->sealHash) return fail(CodeSignErrc::resourcesModified, kSealPath);

    auto listing = listBundle(bundle, mainRelative);
    if (!listing) return Failure(listing.error());
    if (listing->canonical != *sealed)
        return fail(CodeSignErrc::resourcesModified, firstDifference(*sealed, listing->canonical));

    if (validation.checkNestedCode) {
        for (const auto& executable : listing->executables) {
            const std::string& relative = executable.path;
            if (!executable.file)
                return fail(CodeSignErrc::nestedCode, relative + ": " + describe(executable.file.error().code));
            if (!executable.codeIntact) return fail(CodeSignErrc::nestedCode, relative + ": code modified");
            const auto nested = checkBlock(executable.file->block);
            if (!nested) return fail(CodeSignErrc::nestedCode, relative + ": " + describe(nested.error().code));
            // An ad hoc bundle is valid with valid nested code of any kind; it fails only at a
            // requirement. A bundle with a team holds only code of that team.
            if (main->adhoc) continue;
            if (nested->adhoc) return fail(CodeSignErrc::nestedCode, relative + ": ad hoc");
            if (nested->team != main->team) return fail(CodeSignErrc::nestedCode, relative + ": another team");
        }
    }
    return main;
}

Result<CodeSignature, CodeSignError> CodeVerifier::verifyPath(const std::string& path, Validation validation) const {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return fail(CodeSignErrc::io, "stat");
    return S_ISDIR(status.st_mode) ? verifyBundle(path, validation) : verifyFile(path);
}

Result<CodeSignature, CodeSignError> CodeVerifier::verify(const std::string& path, const Requirement& requirement,
                                                          Validation validation) const {
    auto signature = verifyPath(path, validation);
    if (!signature) return signature;
    if (auto error = checkRequirement(*signature, requirement)) return Failure(std::move(*error));
    return signature;
}

std::optional<CodeSignError> checkRequirement(const CodeSignature& signature, const Requirement& requirement) {
    if (signature.adhoc) return CodeSignError{CodeSignErrc::adhoc, "requirement needs a certificate"};
    if (signature.identifier != requirement.identifier) return CodeSignError{CodeSignErrc::identifierMismatch, {}};
    if (signature.team != requirement.team) return CodeSignError{CodeSignErrc::teamMismatch, {}};
    return std::nullopt;
}

std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key) {
    const auto bytes = readRegularFile(bundle + "/Contents/Info.plist", 1 << 20);
    if (!bytes) return std::nullopt;
    const auto info = InfoPlist::parse(*bytes);
    return info ? info->string(key) : std::nullopt;
}

std::optional<std::string> bundleExecutableName(const std::string& bundle) {
    auto name = bundleInfoString(bundle, "CFBundleExecutable");
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return std::nullopt;
    return name;
}

const char* describe(CodeSignErrc code) {
    switch (code) {
    case CodeSignErrc::notSigned: return "not signed";
    case CodeSignErrc::malformedBlock: return "malformed signature block";
    case CodeSignErrc::codeModified: return "code modified after signing";
    case CodeSignErrc::badSignature: return "signature does not match";
    case CodeSignErrc::untrustedChain: return "certificate chain not trusted";
    case CodeSignErrc::adhoc: return "ad hoc signature";
    case CodeSignErrc::identifierMismatch: return "signing identifier differs";
    case CodeSignErrc::teamMismatch: return "team identifier differs";
    case CodeSignErrc::notBundle: return "not a bundle";
    case CodeSignErrc::sealMissing: return "bundle not sealed";
    case CodeSignErrc::resourcesModified: return "bundle resources modified";
    case CodeSignErrc::nestedCode: return "nested code not trusted";
    case CodeSignErrc::unsafeSymlink: return "symbolic link leaves the bundle";
    case CodeSignErrc::unsupportedFile: return "unsupported file";
    case CodeSignErrc::unsafeMode: return "writable by group or others, or set-id";
    case CodeSignErrc::processGone: return "process gone or replaced";
    case CodeSignErrc::io: return "read failed";
    }
    return "unknown";
}

}  // namespace vessik::codesign
