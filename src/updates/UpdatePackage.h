#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Result.h"

// An update package is a tar of one application bundle. Extraction writes nothing outside its
// destination: no absolute or ".." path, no link that leaves the bundle, no writing through a
// link, no device, FIFO or hard link, no set-id or shared-write bit, within a size cap.
namespace vessik {

enum class PackageRefusal {
    unreadable,   // the package is not a private regular file of this user, or no tar
    unsafeEntry,  // an absolute or ".." path, a link leaving the tree, a device, a hard link...
    tooLarge,     // beyond the size or entry cap
    noBundle,     // not exactly one "<name>.app" folder at the top
    untrusted,    // the bundle's signature, identifier or team is wrong
    notNewer,     // its build is not above the running one
    notStarted,   // the copy could not be started
    folderUnsafe  // the installer's folder in the state directory cannot be made or trusted
};
const char* describe(PackageRefusal refusal);

struct PackageLimits {
    uint64_t totalBytes = uint64_t(2) << 30;  // of all regular files together
    std::size_t entries = 100000;
};

// Extracts a tar read from `source` into `destination`, an existing empty folder. Nothing is
// written outside it. Used by openUpdatePackage; on its own for fuzzing.
Result<std::string, PackageRefusal> extractPackage(int sourceFd, const std::string& destination,
                                                   const PackageLimits& limits = {});

}  // namespace vessik
