#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/Result.h"
#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/SignedFile.h"

// The seal of a bundle: canonical JSON (sorted keys, no spaces) of every file, folder and
// symbolic link below the bundle with its relative path, type, mode, and its SHA-256, the hash of
// its code directory (an executable signed over intact code) or its link target.
// The seal file itself and the main executable (which carries the seal's hash) are left out.
namespace vessik::codesign {

inline constexpr const char* kSealPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::size_t kMaxSealSize = 32u << 20;
// Mode bits no file or folder of a bundle may carry, the bundle itself and the seal included:
// whoever else could write there could change the code after it was checked.
inline constexpr mode_t kUnsafeModeBits = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID;

// An ELF file met while listing: its block and whether the code before it is the code that was
// signed (only then is it sealed by its code directory's hash).
struct NestedExecutable {
    std::string path;  // relative
    Result<SignedFile, CodeSignError> file;
    bool codeIntact = false;
};

struct BundleListing {
    std::string canonical;  // the seal's bytes
    std::vector<NestedExecutable> executables;
};

// `mainExecutable` is relative to the bundle ("Contents/MacOS/<name>"). Refuses a symbolic link
// that leaves the bundle, followed through every link on its way (unsafeSymlink), the bundle, a
// folder or a file other than the seal with a mode in kUnsafeModeBits (unsafeMode), any file that
// is not a folder, regular file or link, and names that are not UTF-8 (unsupportedFile).
Result<BundleListing, CodeSignError> listBundle(const std::string& bundle, const std::string& mainExecutable);

// The first relative path on which two seals disagree, for a diagnosis; empty when none is found.
std::string firstDifference(const std::string& sealed, const std::string& current);

}  // namespace vessik::codesign
