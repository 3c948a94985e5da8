/*
 * Settles at start which copy of the application runs, and later moves the copies left behind to
 * the Trash. Preparing holds the install lock while it ends other running copies and installs this
 * bundle; it then takes the interface lock or returns the installed copy's path. A displaced
 * copy's path goes into the user defaults, where the cleanup of a later process finds it. Both
 * coroutines own a copy of the environment and share the state, so neither needs the session
 * object once started. Verifying, copying and trashing run in the background, while the state
 * changes only in the coroutines.
 */
#include "updates/ConnectorInstallationSession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <QDir>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>

#include "common/ExceptionReason.h"
#include "common/FileLock.h"
#include "common/PrivateFolder.h"
#include "common/ProcessQuit.h"
#include "common/UniqueFd.h"
#include "platform/background/InBackground.h"
#include "platform/bundle/MainBundle.h"
#include "platform/defaults/UserDefaults.h"
#include "updates/DesktopEntry.h"
#include "updates/UpdatesLog.h"
#include "updates/SupervisedRuntime.h"

namespace vessik {
namespace {

using InstallFailure = ConnectorInstallation::Failure;

std::string dataHome(const std::string& home) {
    const char* value = std::getenv("XDG_DATA_HOME");
    // An empty or relative value counts as unset: for the home "/home/u" the result is then
    // "/home/u/.local/share".
    if (value && value[0] == '/') return value;
    return home + "/.local/share";
}

std::string resolvedBundle(const std::string& path) {
    char buffer[PATH_MAX];
    // Links are resolved so that later comparisons see the bundle's real place. A path that cannot
    // be resolved is used as it was given.
    if (::realpath(path.c_str(), buffer)) return buffer;
    return path;
}

// A lock file: opened read-write, made 0600 when missing, never through a symbolic link. Valid
// only as a regular file of this user that grants nothing to group or others.
struct LockFile {
    UniqueFd fd;
    // Stays false when the open fails, and can be false with an open descriptor, so callers test
    // both.
    bool valid = false;
};

LockFile openLockFile(const std::string& path) {
    LockFile lock;
    lock.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!lock.fd) return lock;
    struct stat status{};
    // The checks use the descriptor, not the path, so they describe the very file that will be
    // locked. Mode 0600 passes, as 0600 & 077 is 0; mode 0644 leaves 044 and is refused.
    lock.valid = ::fstat(lock.fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid() &&
                 (status.st_mode & 077) == 0;
    return lock;
}

// The copies that may go, and whether a search folder could not be scanned. Off the main thread.
struct Scan {
    std::vector<std::string> candidates;
    // Keeps the cleanup pending even when every candidate found was moved, since the folder that
    // failed may hold more.
    bool folderFailed = false;
};

// Works on the text alone and resolves no links, unlike resolvedBundle(): "/a/./b/../c/" becomes
// "/a/c".
std::string standardizedPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.empty()) normal = path;
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// The displaced copy, only as "Previous.app" in a staging folder beside the running copy, genuine
// and of an older build. Any doubt skips it.
bool retiredCandidate(const std::string& retired, const std::string& running,
                      const ConnectorInstallation::Identity& own, const ConnectorInstallation::Verification& verify) {
    const std::filesystem::path path(retired);
    const std::filesystem::path staging = path.parent_path();
    // The path may come from the user defaults, so its shape is checked before the bundle is read.
    // It must be the staged name, in a folder with the staging prefix, in the folder that holds
    // the running copy.
    if (path.filename() != ConnectorInstallation::kStagedName) return false;
    if (!staging.filename().string().starts_with(ConnectorInstallation::kStagingPrefix)) return false;
    if (!ConnectorInstallation::sameLocation(staging.parent_path().string(),
                                             std::filesystem::path(running).parent_path().string()))
        return false;
    try {
        // Strictly older: when build 12 runs, a retired 11 may go, but another 12 is kept.
        return verify(retired).build < own.build;
    } catch (const WorkAbandoned&) {
        // Abandoned work ends the whole scan. Without this handler, the general ones below would
        // take it for a copy that cannot be verified.
        throw;
    } catch (const std::exception& error) {
        qCInfo(updatesLog) << "the retired copy cannot be verified; it is kept:" << exceptionReason(error).c_str();
        return false;
    } catch (...) {
        qCInfo(updatesLog) << "the retired copy cannot be verified; it is kept";
        return false;
    }
}

Scan scanForDuplicates(const std::string& running, const std::vector<std::string>& folders,
                       const std::optional<std::string>& retiredPath,
                       const ConnectorInstallation::Verification& verify) {
    // Outside any try block on purpose: without the running copy's own identity there is nothing
    // to compare with, so the failure ends the scan and clean() reports it.
    const ConnectorInstallation::Identity own = verify(running);
    Scan scan;
    for (const auto& folder : folders) {
        try {
            // Each folder is searched by itself, so one that fails does not lose what the others
            // gave.
            const auto found = ConnectorInstallation::duplicates(running, {folder}, verify);
            scan.candidates.insert(scan.candidates.end(), found.begin(), found.end());
        } catch (const WorkAbandoned&) {
            throw;
        } catch (const std::exception& error) {
            qCWarning(updatesLog) << "a search folder cannot be scanned:" << exceptionReason(error).c_str();
            scan.folderFailed = true;
        } catch (...) {
            qCWarning(updatesLog) << "a search folder cannot be scanned";
            scan.folderFailed = true;
        }
    }
    if (retiredPath && !retiredPath->empty()) {
        const std::string retired = standardizedPath(*retiredPath);
        // A relative path would depend on the working directory, so it is turned down. A refused
        // record is only logged and does not keep the cleanup pending.
        if (retired.starts_with('/') && retiredCandidate(retired, running, own, verify))
            scan.candidates.push_back(retired);
        else qCInfo(updatesLog) << "the recorded retired copy is not one to remove";
    }
    // unique() drops only neighbouring equals, hence the sort. The retired copy may also turn up
    // in a folder search, and each path should be tried once.
    std::sort(scan.candidates.begin(), scan.candidates.end());
    scan.candidates.erase(std::unique(scan.candidates.begin(), scan.candidates.end()), scan.candidates.end());
    return scan;
}

}  // namespace

struct ConnectorInstallationSession::State {
    // Kept here and not in the coroutine, so the interface lock lasts after prepare() has
    // returned.
    UniqueFd lock;
    std::optional<std::string> retired;
    bool cleanupDone = false;
    // Cleanups suspend at several points, so a second call can arrive during the first; this flag
    // turns it away.
    bool checkingCleanup = false;
    // While a cleanup stays pending, calls before this moment do nothing.
    std::optional<std::chrono::steady_clock::time_point> nextCleanup;
    // Zero means that no cleanup has ended pending yet; the first wait is then kFirstCleanupRetry.
    std::chrono::seconds cleanupRetry{0};
};

ConnectorInstallationSession::Environment ConnectorInstallationSession::standardEnvironment() {
    Environment env;
    env.home = QDir::homePath().toStdString();
    const std::string data = dataHome(env.home);
    env.supportFolder = data + "/Vessik Connector";
    env.desktopEntries = data + "/applications";
    // Asked anew at each call, so preparing and cleaning each look the bundle up for themselves.
    env.mainBundle = []() -> std::optional<std::string> {
        const auto bundle = MainBundle::current();
        if (!bundle) return std::nullopt;
        return bundle->bundlePath();
    };
    return env;
}

ConnectorInstallationSession::ConnectorInstallationSession() : ConnectorInstallationSession(standardEnvironment()) {}

ConnectorInstallationSession::ConnectorInstallationSession(Environment environment)
    : m_env(std::move(environment)), m_state(std::make_shared<State>()) {}

ConnectorInstallationSession::~ConnectorInstallationSession() = default;

int ConnectorInstallationSession::lock() const { return m_state->lock.get(); }

std::optional<std::string> ConnectorInstallationSession::retired() const { return m_state->retired; }

// Both arguments are copied into the coroutine, which can therefore finish after the session is
// gone.
QCoro::Task<std::optional<std::string>> ConnectorInstallationSession::prepare() { return run(m_env, m_state); }

QCoro::Task<std::optional<std::string>> ConnectorInstallationSession::run(Environment env,
                                                                          std::shared_ptr<State> state) {
    const auto bundle = env.mainBundle();
    if (!bundle) {
        qCWarning(updatesLog) << "this process does not run from an application bundle";
        throw InstallFailure(InstallFailure::untrusted);
    }
    const std::string source = resolvedBundle(*bundle);
    const std::string destination = ConnectorInstallation::destination(source, env.home, env.systemApplications);

    if (const auto error = makePrivateFolders(env.supportFolder))
        throw std::system_error(error, "create the installation's support folder");
    // This local holds the install lock to the end of the coroutine, through closing, copying and
    // taking the interface lock. Each way out, a throw included, closes the descriptor.
    LockFile install = openLockFile(env.supportFolder + "/install.lock");
    if (!install.fd || !install.valid) {
        qCWarning(updatesLog) << "install.lock is not a private lock file of this user";
        throw InstallFailure(InstallFailure::unsafePath);
    }
    // With 40 attempts and a wait of 250 ms after each, a copy gives up after about 10 s.
    for (int attempt = 1;; ++attempt) {
        if (tryLockExclusive(install.fd.get())) break;
        // Only EWOULDBLOCK means that another process holds the lock; waiting would not cure other
        // errors.
        if (errno != EWOULDBLOCK) {
            qCWarning(updatesLog) << "install.lock cannot be locked, errno" << errno;
            throw InstallFailure(InstallFailure::unsafePath);
        }
        co_await env.runningCopies.wait(kInstallLockRetry);
        if (attempt == kInstallLockAttempts) {
            qCWarning(updatesLog) << "another copy holds the installation";
            throw InstallFailure(InstallFailure::busy);
        }
    }

    // Tasks named first: g++ 12 mishandles temporaries inside a co_await expression.
    QCoro::Task<> closing = ConnectorInstallation::closeOtherInterfaces(source, env.runningCopies);
    // Must finish before the installation starts: it throws if a newer copy runs or one will not
    // end, and then no bundle has been touched.
    co_await std::move(closing);
    // Captured by value, because the work runs on another thread and must not refer to this
    // coroutine's locals.
    auto installing = inBackground([source, destination, verify = env.verify] {
        return ConnectorInstallation::prepare(source, destination, verify);
    });
    const ConnectorInstallation::Result result = (co_await std::move(installing)).take();
    state->retired = result.retired;
    if (result.placed) {
        // A missing menu entry does not undo an installation that has succeeded, so the error is
        // only logged.
        if (const auto error = DesktopEntry::write(env.desktopEntries, result.destination))
            qCWarning(updatesLog) << "the desktop entry could not be written:" << error.message().c_str();
    }

    // True when this process already runs from the installed place. Otherwise it takes no
    // interface lock and leaves that to the copy it names.
    if (ConnectorInstallation::sameLocation(source, result.destination)) {
        LockFile interface = openLockFile(env.supportFolder + "/interface.lock");
        state->lock = std::move(interface.fd);
        // One attempt without waiting: a holder at this point already serves as the interface, so
        // this copy gives up.
        if (!state->lock || !interface.valid || !tryLockExclusive(state->lock.get())) {
            qCWarning(updatesLog) << "another copy serves as the interface";
            throw InstallFailure(InstallFailure::busy);
        }
        co_return std::nullopt;
    }
    if (result.retired) {
        UserDefaults& defaults = env.defaults ? *env.defaults : UserDefaults::standard();
        // The process that cleans up is a later one, started from the installed copy, and it
        // cannot see this state. A failed write is logged and the handover goes on.
        if (const auto error = defaults.set(kRetiredInstallationKey, json::Json(*result.retired)))
            qCWarning(updatesLog) << "the retired copy could not be recorded:" << error.message().c_str();
    }
    co_return result.destination;
}

bool ConnectorInstallationSession::cleanupDone() const { return m_state->cleanupDone; }

QCoro::Task<> ConnectorInstallationSession::cleanPreviousApplications(SupervisedRuntime& runtime) {
    return clean(m_env, m_state, runtime);
}

QCoro::Task<> ConnectorInstallationSession::clean(Environment env, std::shared_ptr<State> state,
                                                  SupervisedRuntime& runtime) {
    if (state->cleanupDone || state->checkingCleanup) co_return;
    // Tested before the guard below exists, so a call that comes too early does not lengthen the
    // wait.
    if (state->nextCleanup && env.now() < *state->nextCleanup) co_return;
    state->checkingCleanup = true;
    // Every road but a completed cleanup waits longer before the next look, so copies that stay
    // (in use, on another disk) are not scanned every 5 s for the life of the process.
    const auto finished = qScopeGuard([state, now = env.now] {
        state->checkingCleanup = false;
        if (state->cleanupDone) return;
        // The waits run 10, 20, 40 and so on to 2560 s; the next doubling, 5120, is cut to 3600
        // and stays there.
        state->cleanupRetry = state->cleanupRetry.count() == 0
                                  ? kFirstCleanupRetry
                                  : std::min(state->cleanupRetry * 2, std::chrono::seconds(kLongestCleanupRetry));
        state->nextCleanup = now() + state->cleanupRetry;
    });

    // The supervisor may go while this waits (the application quitting): then nothing is recorded.
    const QPointer<SupervisedRuntime> supervisor(&runtime);
    bool current = false;
    try {
        // While the installed runtime is not known to be current, older copies are left alone; an
        // error counts as "not current".
        QFuture<bool> checking = runtime.isCurrentInstalledRuntime();
        current = co_await checking;
    } catch (const std::exception& error) {
        qCWarning(updatesLog) << "whether the installed runtime is current is unknown:"
                              << exceptionReason(error).c_str();
        current = false;
    } catch (...) {
        qCWarning(updatesLog) << "whether the installed runtime is current is unknown";
        current = false;
    }
    if (!current || !supervisor) co_return;  // the next poll tries again

    const auto bundle = env.mainBundle();
    UserDefaults& defaults = env.defaults ? *env.defaults : UserDefaults::standard();
    std::optional<std::string> retiredPath = state->retired;
    // This run's own result comes first; the stored record is for a copy displaced by an earlier
    // process.
    if (!retiredPath) retiredPath = defaults.string(kRetiredInstallationKey);
    const std::string running = bundle ? resolvedBundle(*bundle) : std::string();
    const auto folders = ConnectorInstallation::duplicateSearchFolders(env.home, env.systemApplications);

    Scan scan;
    bool scanFailed = false;
    try {
        auto scanning = inBackground([bundle, running, folders, retiredPath, verify = env.verify] {
            // Thrown inside the task so that a missing bundle ends in the same handlers as a
            // running copy that fails verification.
            if (!bundle) throw InstallFailure(InstallFailure::untrusted);
            return scanForDuplicates(running, folders, retiredPath, verify);
        });
        scan = (co_await std::move(scanning)).take();
    } catch (const WorkAbandoned&) {
        // The guard still runs here: it clears checkingCleanup and sets the next wait.
        co_return;  // the application quits: nothing to record
    } catch (const std::exception& error) {
        qCWarning(updatesLog) << "the running copy cannot be verified; previous copies are not compared:"
                              << exceptionReason(error).c_str();
        scanFailed = true;
    } catch (...) {
        qCWarning(updatesLog) << "the running copy cannot be verified; previous copies are not compared";
        scanFailed = true;
    }
    if (scanFailed) {
        // The supervisor is tested again because it may have gone during the scan. This code sets
        // a scan that could not run apart from copies that could not be removed.
        if (supervisor) supervisor->installationPhase("cleanup_pending", std::string("APP_DUPLICATE_SCAN_UNAVAILABLE"));
        co_return;
    }

    bool pending = scan.folderFailed;
    for (const auto& candidate : scan.candidates) {
        // Stays false when the task throws, so a failure counts as a copy that remains, and the
        // loop goes on to the next one.
        bool moved = false;
        try {
            // One task for each candidate, handed the verification and in-use tests, because time
            // has passed since the scan.
            auto removing = inBackground([candidate, running, env] {
                return ConnectorInstallation::trashDuplicate(candidate, running, env.verify, env.inUse, env.trash);
            });
            moved = (co_await std::move(removing)).take();
        } catch (const WorkAbandoned&) {
            co_return;
        } catch (const std::exception& error) {
            qCWarning(updatesLog) << "a previous copy was not moved to the Trash:" << exceptionReason(error).c_str();
        } catch (...) {
            qCWarning(updatesLog) << "a previous copy was not moved to the Trash";
        }
        if (!moved) pending = true;
    }

    if (!supervisor) co_return;
    // Set before the coroutine ends, since the guard reads it to decide whether another wait is
    // due.
    state->cleanupDone = !pending;
    if (pending) {
        qCInfo(updatesLog) << "previous copies remain; the cleanup runs again";
        supervisor->installationPhase("cleanup_pending", std::string("APP_DUPLICATE_REMOVAL_PENDING"));
    } else {
        qCInfo(updatesLog) << "previous copies cleaned up";
        supervisor->installationPhase("complete", std::nullopt);
        // The record goes only after a complete cleanup. While copies remain it is kept, so that a
        // later process can still find the displaced one.
        if (const auto error = defaults.remove(kRetiredInstallationKey))
            qCWarning(updatesLog) << "the retired copy's record could not be removed:" << error.message().c_str();
    }
}

}  // namespace vessik
