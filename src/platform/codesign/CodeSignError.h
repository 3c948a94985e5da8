#pragma once

#include <string>

// Why a signature, a bundle or a running process was not proved genuine. `detail` names the
// check or the path inside the bundle; it never holds key material.
namespace vessik::codesign {

enum class CodeSignErrc {
    notSigned,       // no signature block at all
    malformedBlock,  // a block that cannot be read: truncated, oversized, garbage
    codeModified,    // the bytes before the block are not the ones that were signed
    badSignature,    // the signature does not match the code directory and the leaf key
    untrustedChain,  // the certificates do not lead to the anchor, or the leaf cannot sign code
    adhoc,           // signed without a certificate where a certificate is required
    identifierMismatch,
    teamMismatch,
    notBundle,          // no usable Info.plist or main executable
    sealMissing,        // the main executable carries no seal, or the seal file is absent
    resourcesModified,  // a file was added, removed or changed since the bundle was sealed
    nestedCode,         // an executable inside the bundle is unsigned, invalid or of another team
    unsafeSymlink,      // a symbolic link leaves the bundle
    unsupportedFile,    // a FIFO, socket, device or a name that is not UTF-8
    unsafeMode,         // a file or folder that group or others may write, or that sets an id
    processGone,        // the process ended or its pid now names another process
    io,                 // a read failed
};

struct CodeSignError {
    CodeSignErrc code;
    std::string detail;
};

const char* describe(CodeSignErrc code);

}  // namespace vessik::codesign
