#include "updates/UpdatePackageInstaller.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>

#include "common/FileLock.h"
#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "platform/codesign/CodeVerifier.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdateScriptRunner.h"
#include "updates/UpdatesLog.h"

namespace vessik {

namespace {

bool removeTree(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);  // never follows a link
    if (error) qCWarning(updatesLog) << "installer folder left behind:" << error.message().c_str();
    return !error;
}

// The installer's folder, opened to hold its lock: whoever holds it alone may create or remove
// "open-*" folders, so a clean-up never takes a folder that an opening is still filling.
UniqueFd openInstallerRoot(const std::string& root) {
    if (!checkPrivatePath(root)) return {};
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the "open-*" folders of `root` (whose lock the caller holds) that no process of the
// user runs from. The copy an update started runs from its folder until it has installed itself;
// a folder whose use cannot be established stays.
void removeFinishedOpenings(const std::string& root, UpdateLeftovers& outcome) {
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("open-")) continue;
        const std::string folder = root + "/" + name;
        struct stat status{};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
            ++outcome.keptFolders;
            continue;
        }
        bool inUse = true;
        try {
            inUse = ConnectorInstallation::isInUse(folder);
        } catch (const std::exception& failure) {
            qCInfo(updatesLog) << "installer folder kept, its use is unknown:" << failure.what();
        }
        if (inUse || !removeTree(folder)) {
            ++outcome.keptFolders;
            continue;
        }
        ++outcome.removedFolders;
    }
}

// The build of a downloaded package's name "update-<build>-<hex>.pkg", none for other names.
std::optional<int64_t> packageBuild(const std::string& name) {
    constexpr std::string_view prefix = "update-";
    if (!name.starts_with(prefix) || !name.ends_with(".pkg")) return std::nullopt;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size() - 4;
    if (first == last || *first < '0' || *first > '9') return std::nullopt;  // no sign
    int64_t build = 0;
    const auto [end, error] = std::from_chars(first, last, build);
    if (error != std::errc() || end == first || last - end < 2 || *end != '-') return std::nullopt;
    for (const char* c = end + 1; c < last; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || *c == '-')) return std::nullopt;
    return build;
}

// Downloaded packages of builds up to the running one, and the record naming one, go. Only
// while no update step runs: the script's lock on "operation.lock" is taken without waiting.
int removeInstalledPackages(const std::string& stateDirectory, int64_t runningBuild) {
    const std::string cache = stateDirectory + "/" + kUpdateFolder;
    if (!checkPrivatePath(cache)) return 0;
    const UniqueFd lock(::open((stateDirectory + "/operation.lock").c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    struct stat status{};
    if (!lock || ::fstat(lock.get(), &status) != 0 || judgePrivateFile(status) || !tryLockExclusive(lock.get()))
        return 0;

    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(cache, error)) {
        const std::string name = entry.path().filename().string();
        const auto build = packageBuild(name);
        if (!build || *build > runningBuild) continue;
        if (::unlink((cache + "/" + name).c_str()) == 0) ++removed;
    }
    const std::string pending = cache + "/pending.json";
    PrivateFileRules rules;
    rules.forbiddenModeBits = 022;  // only read for its build number
    const auto text = readPrivateFile(pending, 64 * 1024, rules);
    if (text) {
        try {
            const auto record = json::parseObject(*text);
            const auto build = record.find("build");
            if (build != record.end() && json::asInt64(*build, "build") <= runningBuild) ::unlink(pending.c_str());
        } catch (const json::JsonError&) {
            // The script reads a broken record as none; it is replaced by the next download.
        }
    }
    return removed;
}

}  // namespace

UpdateLeftovers removeUpdateLeftovers(const std::string& stateDirectory, int64_t runningBuild) {
    UpdateLeftovers outcome;
    const std::string root = stateDirectory + "/" + kInstallerFolder;
    const UniqueFd rootLock = openInstallerRoot(root);
    if (rootLock && tryLockExclusive(rootLock.get())) removeFinishedOpenings(root, outcome);
    outcome.removedPackages = removeInstalledPackages(stateDirectory, runningBuild);
    if (outcome.removedFolders || outcome.keptFolders || outcome.removedPackages)
        qCInfo(updatesLog) << "update leftovers: removed" << outcome.removedFolders << "installer folders and"
                           << outcome.removedPackages << "packages, kept" << outcome.keptFolders << "folders";
    return outcome;
}

Result<pid_t, PackageRefusal> openUpdatePackage(const std::string& package, const InstallerOpening& opening) {
    const UniqueFd source(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status{};
    if (!source || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 022) != 0)
        return Failure(PackageRefusal::unreadable);

    const std::string root = opening.stateDirectory + "/" + kInstallerFolder;
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return Failure(PackageRefusal::folderUnsafe);
    const UniqueFd rootLock = openInstallerRoot(root);
    if (!rootLock || lockExclusive(rootLock.get())) return Failure(PackageRefusal::folderUnsafe);
    UpdateLeftovers earlier;
    removeFinishedOpenings(root, earlier);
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
