#pragma once

#include <string>

#include "common/Sha256.h"

namespace vessik::codesign {

// What a signature says about its code once it was checked.
struct CodeSignature {
    std::string identifier;
    std::string team;  // the leaf certificate's subject OU; empty when ad hoc
    bool adhoc = false;
    Sha256Digest directoryHash{};  // SHA-256 of the code directory: the code's unique hash
    bool sealed = false;
    Sha256Digest sealHash{};
};

// A code requirement: the anchor is the verifier's own, so only these two vary.
struct Requirement {
    std::string identifier;
    std::string team;
};

// Validation strength of a bundle. Nested executables are always covered by the seal's hashes;
// `checkNestedCode` also demands that each is validly signed by the bundle's own team.
struct Validation {
    bool checkNestedCode = true;
};

}  // namespace vessik::codesign
