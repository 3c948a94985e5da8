// Install in place: where the installed copy lives, and how a verified copy gets there.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QLoggingCategory>
#include <QUuid>

#include "common/UniqueFd.h"
#include "updates/BundleCopy.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdatesLog.h"

namespace vessik {
namespace {

using Failure = ConnectorInstallation::Failure;

// An entry of `folder` named like the installed copy, ignoring letter case, in listing order.
// A folder that cannot be listed counts as empty.
std::optional<std::string> installedEntry(const std::string& folder) {
    // The deleter closes the listing on each return below. It is not run for a null pointer, so a
    // failed opendir() needs no closing.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), &::closedir);
    if (!directory) return std::nullopt;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (::strcasecmp(entry->d_name, ConnectorInstallation::kInstalledName) == 0)
            return folder + "/" + entry->d_name;
    }
    return std::nullopt;
}

// The size test keeps the root itself: "/Applications//" becomes "/Applications", but "/" stays
// "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string normalised(const std::string& path) {
    // The lexical form of an empty path is empty, so the next line falls back to the path as
    // given.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    normal = withoutTrailingSlashes(normal.empty() ? path : normal);
    char buffer[PATH_MAX];
    // realpath() needs the path to exist; where it fails, the lexical form is the answer.
    if (::realpath(normal.c_str(), buffer)) return buffer;
    return normal;
}

// "/a/X.app" gives "/a", "/X.app" gives "/" and "X.app" gives ".". Trailing slashes must be gone
// already, as "/a/X.app/" would give "/a/X.app"; prepare() strips them first.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The random part gives each run a folder of its own. The prefix matters later too: the session's
// cleanup accepts a displaced copy only inside a folder whose name starts with it.
std::string stagingName() {
    return ConnectorInstallation::kStagingPrefix +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The staging folder, removed with everything in it unless kept.
class StagingFolder {
public:
    StagingFolder(int parent, const std::string& parentPath)
        : m_name(stagingName()), m_path(parentPath + "/" + m_name) {
        // mkdirat() fails on a name that exists, so the folder is new and what the destructor
        // removes was put there after this call.
        if (::mkdirat(parent, m_name.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "create the staging folder");
        // The umask can take bits from the mode given to mkdirat(), so it is set again. ENOTSUP
        // passes because some systems cannot change a mode without following links.
        if (::fchmodat(parent, m_name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOTSUP) {
            const int error = errno;
            // The destructor does not run for an object whose constructor throws, so the folder is
            // removed by hand. The error was saved first because the removal can change errno.
            remove();
            throw std::system_error(error, std::generic_category(), "protect the staging folder");
        }
    }
    ~StagingFolder() {
        if (!m_kept) remove();
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::string& path() const { return m_path; }
    // Relative to the parent folder.
    std::string staged() const { return m_name + "/" + ConnectorInstallation::kStagedName; }
    void keep() { m_kept = true; }

private:
    void remove() {
        std::error_code ignored;
        // The overload with an error code is used because this runs in the destructor, often while
        // another exception is on its way. A failed removal just leaves the folder behind.
        std::filesystem::remove_all(m_path, ignored);
    }

    // Declared before m_path, which the constructor builds from it; members are initialised in
    // this order.
    std::string m_name;
    std::string m_path;
    bool m_kept = false;
};

}  // namespace

// An installed copy is preferred to a new place, the system folder's before the personal one.
// Without either, the system folder is chosen if this user can write to it, else the one in the
// home folder, which need not exist yet because prepare() creates it.
std::string ConnectorInstallation::destination(const std::string&, const std::string& home,
                                               const std::string& systemApplications) {
    const std::string system = withoutTrailingSlashes(systemApplications);
    const std::string personal = withoutTrailingSlashes(home) + "/Applications";
    for (const auto& folder : {system, personal}) {
        if (auto entry = installedEntry(folder)) return *entry;
    }
    if (::access(system.c_str(), W_OK) == 0) return system + "/" + kInstalledName;
    return personal + "/" + kInstalledName;
}

ConnectorInstallation::Result ConnectorInstallation::prepare(const std::string& sourceBundle,
                                                             const std::string& destination,
                                                             const Verification& verify) {
    const std::string source = normalised(sourceBundle);
    const Identity sourceIdentity = verify(source);
    // Returning before the folder checks lets the installed copy run from a folder that its user
    // cannot write to.
    if (sameLocation(source, destination)) return Result{destination, std::nullopt, false};

    const std::string parent = parentOf(withoutTrailingSlashes(destination));
    const std::string name = lastComponent(withoutTrailingSlashes(destination));
    std::filesystem::create_directories(parent);
    struct stat parentStatus{};
    // lstat() does not follow a link, so a parent that is itself a symbolic link fails the folder
    // test below.
    if (::lstat(parent.c_str(), &parentStatus) != 0)
        throw std::system_error(errno, std::generic_category(), "inspect the applications folder");
    if (!S_ISDIR(parentStatus.st_mode) || ::access(parent.c_str(), W_OK) != 0) {
        qCWarning(updatesLog) << "the applications folder is not a writable folder";
        throw Failure(Failure::unsafePath);
    }
    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd) throw Failure(Failure::unsafePath);
    struct stat opened{};
    // The same device and inode show that the folder opened is the one inspected, not one swapped
    // in between. The renames below go through this descriptor, so they stay in that folder.
    if (::fstat(parentFd.get(), &opened) != 0 || opened.st_dev != parentStatus.st_dev ||
        opened.st_ino != parentStatus.st_ino)
        throw Failure(Failure::unsafePath);

    std::optional<Identity> existing;
    struct stat destinationStatus{};
    // A dangling link also fails here and counts as nothing installed; the final rename then
    // refuses to replace it.
    if (::stat(destination.c_str(), &destinationStatus) == 0) {
        const Identity installed = verify(destination);
        // Only a strictly newer build replaces the installed one: 121 replaces 120, but a second
        // 120 does not.
        if (installed.build >= sourceIdentity.build) {
            qCInfo(updatesLog) << "the installed copy is build" << installed.build << "; this copy is build"
                               << sourceIdentity.build << "and is not installed";
            return Result{destination, std::nullopt, false};
        }
        existing = installed;
    }

    // Staging beside the destination lets a rename put the copy in place, which cannot be done
    // across file systems. Any throw from here to keep() removes the partial copy.
    StagingFolder staging(parentFd.get(), parent);
    const std::string staged = staging.path() + "/" + kStagedName;
    copyBundle(source, staged);
    const Identity stagedIdentity = verify(staged);
    if (stagedIdentity != sourceIdentity) {
        qCWarning(updatesLog) << "the staged copy differs from its source";
        throw Failure(Failure::untrusted);
    }

    if (existing) {
        // Copying takes time, so the installed copy is verified again just before the exchange;
        // another identity means that someone else changed it.
        if (verify(destination) != *existing) {
            qCWarning(updatesLog) << "the installed copy changed while it was being replaced";
            throw Failure(Failure::busy);
        }
        // The exchange is one atomic step: the installed name refers to the old bundle or the new
        // one, never to nothing.
        if (::renameat2(parentFd.get(), staging.staged().c_str(), parentFd.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
            qCWarning(updatesLog) << "exchanging the installed copy failed, errno" << errno;
            throw Failure(Failure::installFailed);
        }
        // The staging folder now holds the displaced copy, which the destructor would delete. Keep
        // this directly after the exchange.
        staging.keep();
        qCInfo(updatesLog) << "upgraded the installed copy from build" << existing->build << "to build"
                           << sourceIdentity.build;
        // The staged path now names the old copy, and the caller gets it as the retired one.
        return Result{destination, staged, true};
    }
    // Nothing was installed when this run looked, so an entry that appeared since makes the rename
    // fail instead of being overwritten.
    if (::renameat2(parentFd.get(), staging.staged().c_str(), parentFd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        qCWarning(updatesLog) << "moving the new copy into place failed, errno" << errno;
        throw Failure(Failure::installFailed);
    }
    qCInfo(updatesLog) << "installed build" << sourceIdentity.build;
    return Result{destination, std::nullopt, true};
}

}  // namespace vessik
