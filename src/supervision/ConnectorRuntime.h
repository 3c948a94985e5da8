#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QFuture>
#include <QObject>
#include <QUuid>

#include <QCoro/QCoroTask>

#include "supervision/ConnectorDesktopStatus.h"
#include "platform/background/DelayedTasks.h"
#include "platform/background/DetachedChild.h"
#include "supervision/DiagnosticReport.h"
#include "supervision/LegacyService.h"
#include "supervision/RecordRules.h"
#include "supervision/RuntimeScripts.h"
#include "supervision/UpgradeDecision.h"

// The host's supervisor of the peer runtime: decides with the runtime's scripts whether to start,
// reuse, wait or ask; starts the runtime under solotoken, detached, so that it outlives the
// application; restarts it after abnormal exits with a bounded back-off; follows a runtime that
// another process started. It never signals a runtime itself. The legacy-service flow, the
// diagnostic export and the Codex reopening work beside it and read its state.
namespace vessik {

class ConnectorRuntime : public QObject {
    Q_OBJECT

public:
    // What the supervisor is doing; exactly one at a time.
    enum class Phase {
        idle,                  // nothing runs or waits; the next start request decides
        checking,              // the upgrade and port check runs
        probingLegacy,         // the legacy service probe runs before a launch
        running,               // our own runtime process runs
        restartPending,        // a restart after an abnormal exit is armed
        recheckPending,        // another runtime is followed and a new check is armed
        awaitingConfirmation,  // another runtime is followed while the user is asked to upgrade it
        following,             // another runtime serves; losing its status starts a recovery
    };

    using PortConflict = RuntimeScripts::PortConflict;

    using DiagnosticLaunch = DiagnosticReport::Launch;

    // What the supervisor takes from its surroundings; tests replace any part.
    struct Environment {
        std::function<std::optional<std::string>()> resourceFolder;
        RuntimeScripts::Host scripts;  // its `environment` is also the runtime's base environment
        std::function<TimePoint()> now;
        std::function<std::chrono::steady_clock::time_point()> monotonicNow;
        std::shared_ptr<DelayedTasks> delays;
        std::string systemctl = "/usr/bin/systemctl";
        std::chrono::milliseconds legacyProbeTimeout{10'000};
    };
    // The running bundle's resources and build, this process's environment, real clocks and timers.
    static Environment standardEnvironment();

    explicit ConnectorRuntime(Environment environment = standardEnvironment(), QObject* parent = nullptr);
    ~ConnectorRuntime() override;

    // ---- published state ----
    const std::string& message() const { return m_message; }
    const std::optional<std::string>& upgradeNotice() const { return m_upgradeNotice; }
    bool upgradeNeedsConfirmation() const { return m_upgradeNeedsConfirmation; }
    bool forceUpgradeNeedsConfirmation() const { return m_forceUpgradeNeedsConfirmation; }
    const std::optional<PortConflict>& portConflict() const { return m_portConflict; }
    const std::optional<QUuid>& portConflictPrompt() const { return m_portConflictPrompt; }
    bool cleaningPort() const { return m_cleaningPort; }

    // ---- read-only views of the private state, for the flows beside the supervisor ----
    const std::optional<DiagnosticLaunch>& diagnosticLaunch() const { return m_diagnosticLaunch; }
    const std::optional<DiagnosticReport::StateFolders>& stateFolders() const { return m_stateFolders; }
    const std::map<std::string, std::string>& installationDiagnostic() const { return m_installationDiagnostic; }
    const std::optional<std::string>& stateDirectory() const { return m_stateDirectory; }
    const RuntimeScripts::Host& scripts() const { return m_env.scripts; }
    // The runtime inside the running bundle's resources; none outside a bundle.
    std::optional<std::string> runtimeFolder() const;
    Phase phase() const { return m_phase; }
    bool observingExternalRuntime() const;
    bool checkingUpgrade() const { return m_phase == Phase::checking; }
    std::optional<pid_t> childPid() const;
    bool restartPending() const { return m_phase == Phase::restartPending; }
    bool recheckPending() const { return m_upgradePoll != nullptr; }

    // ---- supervision ----
    void start(const std::string& stateDirectory, bool inspection);
    void prepareStart(const std::string& stateDirectory, bool confirmedTerminalIdle, bool confirmedForce,
                      const std::optional<PortConflict>& portConfirmation);
    void launchPrepared(const std::string& stateDirectory);
    void didExit(int32_t status, bool signaled);
    static bool abnormalExit(int32_t status, bool signaled);
    void scheduleRecovery(const std::string& directory, const std::string& reason);
    void observe(const std::optional<ConnectorDesktopStatus>& status);
    // The status line, for a maintenance step that acts on the runtime beside the supervisor.
    void showMessage(std::string message);

    // ---- the user's answers to the check ----
    void confirmUpgrade();
    void forceUpgrade();
    void confirmPortCleanup(const std::optional<std::string>& expectedToken);
    // Acts only while the current finding is exactly the one the user was shown: an answer to
    // one finding never confirms a later one that kept its token (other owners, another mode).
    void confirmPortCleanup(const PortConflict& presented);
    void recheckPortConflict();
    void installationPhase(const std::string& phase, const std::optional<std::string>& reason);
    void installationFailed(const std::string& stateDirectory, const std::string& reason);
    QFuture<bool> isCurrentInstalledRuntime();

    static constexpr std::chrono::seconds kRecoveryWindow{600};
    static constexpr std::chrono::seconds kUpgradeRecheck{15};
    static constexpr std::chrono::seconds kLockHolderRecheck{2};
    static constexpr std::size_t kLogTailMaximum = 65536;

signals:
    // Before and after any published property changes.
    void willChange();
    void changed();
    // The legacy service manages the runtime: no runtime is launched until it is migrated.
    void legacyServiceInCharge();
    // The installation diagnostic found an old runtime still holding the replaced folder.
    void installationRiskFound();

private:
    // The background steps: each awaits its job off the main thread and, back on it, goes on
    // only while the supervisor lives and no newer step of its kind has begun.
    QCoro::Task<> runCheck(std::string runtime, std::string directory, bool confirmedTerminalIdle, bool confirmedForce,
                           std::optional<PortConflict> portConfirmation);
    QCoro::Task<> probeThenLaunch(std::string directory);
    QCoro::Task<> checkInstallationRisk(std::string runtime, std::string directory, std::string key);

    void applyCheck(const std::string& directory, const UpgradeDecision::Check& check);
    void continueLaunch(const std::string& directory, LegacyService::ProbeResult probe);
    void launchFailed(int error, const char* cause);
    void launchFailed(int error, const char* cause, const std::string& message);
    void childEnded(pid_t pid, std::optional<DetachedChild::Ending> ending);
    void armRecheck(const std::string& directory, std::chrono::milliseconds delay);
    void enter(Phase phase);

    Environment m_env;

    // published
    std::string m_message = "正在检查本机服务…";
    std::optional<std::string> m_upgradeNotice;
    bool m_upgradeNeedsConfirmation = false;
    bool m_forceUpgradeNeedsConfirmation = false;
    std::optional<PortConflict> m_portConflict;
    std::optional<QUuid> m_portConflictPrompt;
    bool m_cleaningPort = false;

    // private
    Phase m_phase = Phase::idle;
    std::optional<std::string> m_lastPortPromptToken;
    std::unique_ptr<DetachedChild> m_child;                // while running
    std::unique_ptr<DelayedTasks::Pending> m_restartTask;  // while restartPending
    std::unique_ptr<DelayedTasks::Pending> m_upgradePoll;  // while recheckPending
    int m_recoveryAttempt = 0;
    std::optional<std::chrono::steady_clock::time_point> m_recoveryWindow;
    std::optional<std::string> m_stateDirectory;
    std::optional<DiagnosticLaunch> m_diagnosticLaunch;
    std::optional<DiagnosticReport::StateFolders> m_stateFolders;  // the last launch's folder check
    std::map<std::string, std::string> m_installationDiagnostic{{"phase", "not_observed"}};
    std::optional<std::string> m_lastRuntimeDiagnosticKey;

    // A step that comes back under an older generation than the current one is stale.
    uint64_t m_checkGeneration = 0;
    uint64_t m_launchGeneration = 0;
};

}  // namespace vessik
