/*
 * Moves an item into a Trash folder with a single rename and leaves a record of where it came
 * from. The path and the file system are checked first, then names are tried in turn until one is
 * free among both the records and the trashed items. The record is complete and synced before the
 * item moves, and is deleted again if the move fails, so the order of these steps matters. Errors
 * surface as std::system_error with the code of the step that failed.
 */
#include "updates/FreedesktopTrash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QLoggingCategory>

#include "common/PrivateFolder.h"
#include "common/UniqueFd.h"
#include "common/WriteAll.h"
#include "updates/UpdatesLog.h"

namespace vessik::trash {
namespace {

constexpr int kNameAttempts = 1000;
constexpr const char* kInfoSuffix = ".trashinfo";

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "name", then "name 2.app", "name 3.app"...: the extension stays last, as file managers do.
std::string candidateName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const auto dot = name.rfind('.');
    const std::string suffix = " " + std::to_string(attempt);
    // A name without a dot, or with only a leading one, has no extension to keep last: ".config"
    // becomes ".config 2".
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string infoText(const std::string& original) {
    // Slashes stay readable and a space becomes "%20". A line break in a name is encoded too, so
    // it cannot start a new line in the info file.
    const QByteArray encoded = QByteArray::fromStdString(original).toPercentEncoding("/");
    return "[Trash Info]\nPath=" + encoded.toStdString() + "\nDeletionDate=" + deletionDate() + "\n";
}

}  // namespace

std::string standardFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative value falls through to the home folder's default.
    if (data && data[0] == '/') return std::string(data) + "/Trash";
    return QDir::homePath().toStdString() + "/.local/share/Trash";
}

void moveToTrash(const std::string& itemPath, const std::string& trashFolder) {
    // Otherwise "/a/Copy.app/" would have nothing after its last slash and be refused as nameless.
    const std::string item = withoutTrailingSlashes(itemPath);
    const auto slash = item.rfind('/');
    // Refuses an empty or relative path, and "/" itself, whose only slash is also its last
    // character.
    if (item.empty() || item.front() != '/' || slash == std::string::npos || slash + 1 == item.size())
        fail(EINVAL, "trash an item");
    const std::string name = item.substr(slash + 1);
    const std::string files = trashFolder + "/files";
    const std::string info = trashFolder + "/info";
    for (const auto& folder : {files, info}) {
        if (const auto error = makePrivateFolders(folder)) throw std::system_error(error, "create the Trash");
    }

    struct stat itemStatus{};
    struct stat filesStatus{};
    if (::lstat(item.c_str(), &itemStatus) != 0) fail(errno, "inspect the item to trash");
    if (::stat(files.c_str(), &filesStatus) != 0) fail(errno, "inspect the Trash");
    // Compared before an info file exists, so this refusal has nothing to undo.
    if (itemStatus.st_dev != filesStatus.st_dev) {
        qCWarning(updatesLog) << "an item on another file system than the Trash is left where it is";
        fail(EXDEV, "trash an item");
    }

    const std::string text = infoText(item);
    for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
        const std::string trashed = candidateName(name, attempt);
        const std::string infoPath = info + "/" + trashed + kInfoSuffix;
        // The info file claims the name: whoever creates it first owns "files/<name>".
        UniqueFd fd(::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            fail(errno, "write the Trash information");
        }
        if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
            // Saved first, because unlink may overwrite errno.
            const int error = errno;
            ::unlink(infoPath.c_str());
            fail(error, "write the Trash information");
        }
        fd.reset();
        const std::string target = files + "/" + trashed;
        // RENAME_NOREPLACE makes a taken target fail with EEXIST, where a plain rename could
        // replace an existing file or empty folder.
        if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
        const int error = errno;
        ::unlink(infoPath.c_str());
        if (error == EEXIST) continue;  // an item without its info file holds that name
        // Still possible after the device check above: rename also refuses to cross two mounts of
        // the same file system.
        if (error == EXDEV)
            qCWarning(updatesLog) << "an item on another file system than the Trash is left where it is";
        fail(error, "move the item to the Trash");
    }
    // Reached only when every attempt, from the plain name to the one numbered 1000, met a taken
    // name.
    fail(EEXIST, "find a free name in the Trash");
}

}  // namespace vessik::trash
