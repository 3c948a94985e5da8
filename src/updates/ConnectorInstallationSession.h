#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "updates/ConnectorInstallation.h"

namespace vessik {

class SupervisedRuntime;
class UserDefaults;

// Start-time installation and the later duplicate cleanup. prepare() decides, before anything
// else of the application starts, which copy runs: this one (it is the installed copy and now
// holds the interface lock), or the installed copy it names. On its way it ends every other
// running copy that is not newer. Main thread; kept for the life of the process.
class ConnectorInstallationSession {
public:
    // What the session takes from its surroundings; tests replace any part.
    struct Environment {
        std::string home;
        std::string systemApplications = ConnectorInstallation::kSystemApplications;
        // "install.lock" and "interface.lock" live here (made 0700 when missing).
        std::string supportFolder;
        // The desktop's menu entries ($XDG_DATA_HOME/applications).
        std::string desktopEntries;
        // The running copy's own bundle; none when this process is not in one.
        std::function<std::optional<std::string>()> mainBundle;
        UserDefaults* defaults = nullptr;  // the standard user defaults when null
        ConnectorInstallation::RunningCopies runningCopies = ConnectorInstallation::RunningCopies::standard();
        ConnectorInstallation::Verification verify = &ConnectorInstallation::identity;
        // For the cleanup of copies left behind.
        ConnectorInstallation::InUseTest inUse = &ConnectorInstallation::isInUse;
        ConnectorInstallation::Trash trash = &ConnectorInstallation::moveToTrash;
        // The clock the cleanup's back-off is measured on.
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };
    static Environment standardEnvironment();

    static constexpr const char* kRetiredInstallationKey = "connector.retiredInstallation";
    static constexpr int kInstallLockAttempts = 40;
    static constexpr std::chrono::milliseconds kInstallLockRetry{250};
    // A cleanup that stays pending waits before it looks again, twice as long each time.
    static constexpr std::chrono::seconds kFirstCleanupRetry{10};
    static constexpr std::chrono::seconds kLongestCleanupRetry{3600};

    ConnectorInstallationSession();
    explicit ConnectorInstallationSession(Environment environment);
    // Closes the interface lock, which releases it.
    virtual ~ConnectorInstallationSession();
    ConnectorInstallationSession(const ConnectorInstallationSession&) = delete;
    ConnectorInstallationSession& operator=(const ConnectorInstallationSession&) = delete;

    // None: this copy is the installed one and holds the interface lock. A path: the installed
    // copy that is to run instead. Throws ConnectorInstallation::Failure or another error.
    // Called once per process.
    virtual QCoro::Task<std::optional<std::string>> prepare();
    // Once the runtime that runs is the installed one: moves every copy left behind (the
    // displaced one, and older or identical copies in the search folders) to the Trash when it
    // is safe, and records the outcome as an installation phase with the runtime. Returns at
    // once when a cleanup completed before or one is running; never throws.
    virtual QCoro::Task<> cleanPreviousApplications(SupervisedRuntime& runtime);

    // The descriptor of "interface.lock" while this copy holds it, else -1.
    int lock() const;
    // The copy that this run's installation displaced, for the cleanup.
    std::optional<std::string> retired() const;
    // A cleanup completed with nothing pending; later calls do nothing.
    bool cleanupDone() const;

private:
    struct State;
    static QCoro::Task<std::optional<std::string>> run(Environment environment, std::shared_ptr<State> state);
    static QCoro::Task<> clean(Environment environment, std::shared_ptr<State> state, SupervisedRuntime& runtime);

    Environment m_env;
    // Outlives the session while prepare() still runs: its steps write here, never to `this`.
    std::shared_ptr<State> m_state;
};

}  // namespace vessik
