#include "updates/UpdatePackageInstaller.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "common/PrivateFolder.h"
#include "common/UniqueFd.h"
#include "platform/codesign/CodeVerifier.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdatesLog.h"

namespace vessik {

namespace {

void removeTree(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);  // never follows a link
    if (error) qCWarning(updatesLog) << "installer folder left behind:" << error.message().c_str();
}

}  // namespace

Result<pid_t, PackageRefusal> openUpdatePackage(const std::string& package, const InstallerOpening& opening) {
    const UniqueFd source(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status{};
    if (!source || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 022) != 0)
        return Failure(PackageRefusal::unreadable);

    const std::string root = opening.stateDirectory + "/" + kInstallerFolder;
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return Failure(PackageRefusal::folderUnsafe);
    if (!checkPrivatePath(root)) return Failure(PackageRefusal::folderUnsafe);
    std::string pattern = root + "/open-XXXXXX";
    if (!::mkdtemp(pattern.data())) return Failure(PackageRefusal::folderUnsafe);
    // Extraction refuses to pass through links, so it gets the folder's path without any.
    char resolved[PATH_MAX];
    if (!::realpath(pattern.c_str(), resolved)) {
        removeTree(pattern);
        return Failure(PackageRefusal::folderUnsafe);
    }
    const std::string folder = resolved;

    const auto refuse = [&](PackageRefusal refusal) -> Result<pid_t, PackageRefusal> {
        qCWarning(updatesLog) << "update package refused:" << describe(refusal);
        removeTree(folder);
        return Failure(refusal);
    };
    const auto bundle = extractPackage(source.get(), folder, opening.limits);
    if (!bundle) return refuse(bundle.error());

    ConnectorInstallation::Identity identity;
    try {
        identity = ConnectorInstallation::identity(*bundle);
    } catch (const std::exception& error) {
        qCInfo(updatesLog) << "extracted bundle refused:" << error.what();
        return refuse(PackageRefusal::untrusted);
    }
    if (identity.build <= opening.runningBuild) return refuse(PackageRefusal::notNewer);
    const auto executable = codesign::bundleExecutableName(*bundle);
    if (!executable) return refuse(PackageRefusal::untrusted);

    DetachedRequest request;
    request.program = *bundle + "/Contents/MacOS/" + *executable;
    const auto started = opening.start(request);
    if (!started) return refuse(PackageRefusal::notStarted);
    qCInfo(updatesLog) << "started the update's copy of build" << identity.build;
    return *started;
}

}  // namespace vessik
