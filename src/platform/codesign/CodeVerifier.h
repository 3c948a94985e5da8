#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/SignatureBlock.h"

// Static validation of signed files and bundles against one anchor certificate.
namespace vessik::codesign {

class CodeVerifier {
public:
    // `anchorPem` is the root certificate every non-ad-hoc signature must lead to.
    explicit CodeVerifier(std::string_view anchorPem);
    ~CodeVerifier();
    CodeVerifier(const CodeVerifier&) = delete;
    CodeVerifier& operator=(const CodeVerifier&) = delete;

    // The verifier of the build's maker anchor.
    static const CodeVerifier& maker();

    // The signature of one block: the code directory's signature and the chain; ad hoc blocks
    // pass with `adhoc` set and no team. Does not look at the code bytes.
    Result<CodeSignature, CodeSignError> checkBlock(const SignatureBlock& block) const;

    // A single executable (a sealed main executable is checked as a file only, seal aside).
    Result<CodeSignature, CodeSignError> verifyFile(const std::string& path) const;
    Result<CodeSignature, CodeSignError> verifyOpenFile(int fd) const;
    // A bundle: its main executable, its seal against every file below it, and with
    // `checkNestedCode` every other executable in it (signed, not ad hoc, the same team).
    Result<CodeSignature, CodeSignError> verifyBundle(const std::string& bundle, Validation validation = {}) const;
    // A folder is checked as a bundle, anything else as a file.
    Result<CodeSignature, CodeSignError> verifyPath(const std::string& path, Validation validation = {}) const;
    // verifyPath, then the requirement.
    Result<CodeSignature, CodeSignError> verify(const std::string& path, const Requirement& requirement,
                                                Validation validation = {}) const;

    bool valid() const;  // false when the anchor could not be read: then nothing verifies

private:
    struct Anchor;
    std::unique_ptr<Anchor> m_anchor;
};

// Applies the requirement to a checked signature: not ad hoc, then identifier, then team.
std::optional<CodeSignError> checkRequirement(const CodeSignature& signature, const Requirement& requirement);

// The bundle's main executable name from "Contents/Info.plist"; nullopt when missing or unsafe.
std::optional<std::string> bundleExecutableName(const std::string& bundle);
// A string value of the bundle's "Contents/Info.plist".
std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key);

}  // namespace vessik::codesign
