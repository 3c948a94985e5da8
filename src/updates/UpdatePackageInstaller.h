#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/DetachedProcess.h"
#include "common/Result.h"
#include "updates/UpdatePackage.h"

// The system installer for update packages: a package is a tar of one signed application
// bundle. Opening it extracts it into a private folder of the state directory, checks that the
// copy is a genuine one of a newer build, and starts that copy detached; the new copy's own
// installation session then installs it in place and takes over from this one. Blocking.
namespace vessik {

struct InstallerOpening {
    std::string stateDirectory;
    int64_t runningBuild = 0;
    PackageLimits limits;
    std::function<Result<pid_t, int>(const DetachedRequest&)> start = spawnDetached;
};

inline constexpr const char* kInstallerFolder = "connector-installer-v1";

// The started copy's pid. A refused package leaves nothing behind but the emptied folder.
// Folders of earlier openings that no process runs from any more go first.
Result<pid_t, PackageRefusal> openUpdatePackage(const std::string& package, const InstallerOpening& opening);

// What earlier updates left in the state directory, removed at the next start: the installer's
// "open-*" folders that no process runs from any more (a copy started from one may run on, and
// then its folder stays), and the downloaded packages of builds up to the running one, which is
// installed by now, with the record of the pending one. Anything that cannot be proved unused
// stays for a later run. Blocking.
struct UpdateLeftovers {
    int removedFolders = 0;
    int keptFolders = 0;
    int removedPackages = 0;
};
UpdateLeftovers removeUpdateLeftovers(const std::string& stateDirectory, int64_t runningBuild);

}  // namespace vessik
