// Copies of the application left behind by installing in place: which ones may go, and moving
// one of them to the Trash only once it is proved safe, twice.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QLoggingCategory>
#include <QString>

#include "common/ExceptionReason.h"
#include "common/ProcessQuit.h"
#include "updates/ConnectorInstallation.h"
#include "updates/FreedesktopTrash.h"
#include "updates/UpdatesLog.h"

namespace vessik {
namespace {

using Failure = ConnectorInstallation::Failure;

// The size test leaves the root folder "/" as it is, while "/Applications//" becomes
// "/Applications".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "app" exactly, and a name that begins with the application's, in any letter case.
bool candidateName(const std::string& name) {
    // The last dot decides: "Vessik Connector 2.app" passes, "Vessik Connector.app.zip" does not,
    // and neither does ".APP" in capitals, since only the name's beginning ignores case.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app") return false;
    return QString::fromStdString(name).toLower().startsWith(QStringLiteral("vessik connector"));
}

// A directory of this user's (real user id), not followed through a symbolic link.
std::optional<struct stat> ownFolder(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        return std::nullopt;
    // The whole status goes back, not just a yes, so that trashDuplicate can compare device and
    // inode between its two looks.
    return status;
}

}  // namespace

void ConnectorInstallation::moveToTrash(const std::string& item) { trash::moveToTrash(item, trash::standardFolder()); }

std::vector<std::string> ConnectorInstallation::duplicateSearchFolders(const std::string& home,
                                                                       const std::string& systemApplications) {
    const std::string base = withoutTrailingSlashes(home);
    return {base + "/Downloads", base + "/Documents", base + "/Desktop", base + "/Applications",
            withoutTrailingSlashes(systemApplications)};
}

std::vector<std::string> ConnectorInstallation::duplicates(const std::string& current,
                                                           const std::vector<std::string>& folders,
                                                           const Verification& verify) {
    // Outside the try below: if the current copy fails its verification, the exception ends the
    // scan before any folder is read. A candidate that fails is merely skipped.
    const Identity own = verify(current);
    std::vector<std::string> found;
    for (const auto& folderPath : folders) {
        // With a trailing slash, lstat would follow a symbolic link to its folder, and the link
        // test below would miss it.
        const std::string folder = withoutTrailingSlashes(folderPath);
        struct stat status{};
        // This stat follows links, so a missing folder or a dangling link is skipped quietly,
        // while a link that leads somewhere goes on to the lstat and throws.
        if (::stat(folder.c_str(), &status) != 0) continue;  // nothing there
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            qCWarning(updatesLog) << "a search folder is a symbolic link or not a folder; not scanned";
            throw Failure(Failure::unsafePath);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), &::closedir);
        if (!directory) throw std::system_error(errno, std::generic_category(), "list a search folder");
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared in every round because the calls made for the previous entry
            // may have set it.
            errno = 0;
            const dirent* entry = ::readdir(directory.get());
            if (!entry) {
                if (errno != 0) throw std::system_error(errno, std::generic_category(), "list a search folder");
                break;
            }
            const std::string name(entry->d_name);
            if (name.starts_with('.') || !candidateName(name)) continue;
            const std::string path = folder + "/" + name;
            struct stat entryStatus{};
            // A symbolic link with a matching name is passed over here, not followed to the copy
            // it points at.
            if (::lstat(path.c_str(), &entryStatus) != 0 || !S_ISDIR(entryStatus.st_mode)) continue;
            if (sameLocation(path, current)) continue;
            try {
                if (olderOrIdentical(verify(path), own)) found.push_back(path);
            } catch (const WorkAbandoned&) {
                // This clause must stay ahead of the general ones, which would take the abandoned
                // work for a copy that failed verification and carry on scanning.
                throw;
            } catch (const std::exception& error) {
                // Not a genuine copy: never ours to remove.
                qCInfo(updatesLog) << "a copy in a search folder is left alone:" << exceptionReason(error).c_str();
            } catch (...) {
                qCInfo(updatesLog) << "a copy in a search folder is left alone";
            }
        }
    }
    // The same folder can be listed twice, for example when the system folder passed in is also
    // the home's "Applications". unique drops only neighbours that are equal, so the sort has to
    // come first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// False means the copy was left in place by one of the checks. Exceptions from the verification,
// the use test or the move are not caught here and reach the caller.
bool ConnectorInstallation::trashDuplicate(const std::string& candidate, const std::string& current,
                                           const Verification& verify, const InUseTest& inUse, const Trash& trash) {
    if (sameLocation(candidate, current)) return false;
    const auto before = ownFolder(candidate);
    if (!before) {
        qCInfo(updatesLog) << "a previous copy is not a folder of this user; left alone";
        return false;
    }
    const Identity own = verify(current);
    const Identity theirs = verify(candidate);
    if (!olderOrIdentical(theirs, own)) return false;
    if (inUse(candidate)) {
        qCInfo(updatesLog) << "a previous copy is in use; left alone";
        return false;
    }

    // Again, right before the move: the copy may have been swapped or changed meanwhile.
    const auto after = ownFolder(candidate);
    // Device and inode together identify the folder, so another one put at the same path shows up
    // here. Changes inside the same folder do not alter them, which is why both copies are
    // verified again next.
    if (!after || after->st_dev != before->st_dev || after->st_ino != before->st_ino) {
        qCInfo(updatesLog) << "a previous copy was replaced between the checks; left alone";
        return false;
    }
    if (verify(current) != own || verify(candidate) != theirs) {
        qCInfo(updatesLog) << "a copy changed between the checks; left alone";
        return false;
    }
    // Asked once more after the second verification, since the copy could have been started while
    // that ran.
    if (inUse(candidate)) {
        qCInfo(updatesLog) << "a previous copy is in use; left alone";
        return false;
    }
    trash(candidate);
    qCInfo(updatesLog) << "moved previous build" << theirs.build << "to the Trash";
    return true;
}

}  // namespace vessik
