#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "platform/background/DelayedTasks.h"
#include "platform/notify/UserNotificationCenter.h"
#include "updates/UpdateScriptAnswer.h"

namespace vessik {

class DetachedChild;
class DockTile;
class NotificationCenter;
class UserDefaults;

// Time as the updater sees it: the wall clock for its records, and delayed wake-ups that end
// when their handle is dropped. Tests hand in a clock they advance themselves.
class UpdaterClock : public DelayedTasks {
public:
    virtual double nowMs() const = 0;  // milliseconds since 1970

    static UpdaterClock& system();
};

// The application's self-updater: decides when an update step runs, runs each one through the
// update script on a background thread, publishes phase, release and reason for the window,
// the tray and the update card, tells the user once per build, and hands a verified package to
// the installer. Main thread only.
class ConnectorUpdater : public QObject {
    Q_OBJECT

public:
    using Release = ConnectorUpdateRelease;
    using Result = ConnectorUpdateResult;
    // One step: (resources, state directory, running build, action, known release's build).
    using Worker = std::function<Result(const std::string& resources, const std::string& directory, int64_t current,
                                        const std::string& action, std::optional<int64_t> target)>;

    // The application bundle as far as the updater reads it.
    struct BundleFacts {
        std::optional<std::string> resourceFolder;
        std::optional<std::string> version;  // "CFBundleVersion"
        std::optional<std::string> identifier;
        static BundleFacts main();
    };

    enum class Delivery { delivered, notAllowed, failed };

    using Deliver = std::function<void(const UserNotificationCenter::Request&, std::function<void(Delivery)>)>;
    // Delivery through a notification service: one that does not answer means notifications
    // are off (no failure); one that answers but takes nothing is a failure.
    static Deliver notificationsOf(UserNotificationCenter& center);

    struct Environment {
        UserDefaults* defaults = nullptr;     // the standard store when null
        std::optional<BundleFacts> bundle;    // the main bundle when none
        Worker worker;                        // `perform` when empty
        UpdaterClock* clock = nullptr;        // the system clock when null
        DockTile* dockTile = nullptr;         // the shared tile when null
        NotificationCenter* inApp = nullptr;  // the default centre when null
        // Delivers a user notification; the session's notification service when empty.
        Deliver deliver;
        // Opens a package with the system installer: blocking, called off the main thread.
        // The started copy's pid, or none when it was refused. The standard installer when empty.
        std::function<std::optional<pid_t>(const std::string& package, int64_t runningBuild)> openPackage;
        // Removes what earlier updates left in the state directory: blocking, called off the main
        // thread once the updater starts. removeUpdateLeftovers when empty.
        std::function<void(const std::string& directory, int64_t runningBuild)> removeLeftovers;
    };

    static constexpr const char* kAutomaticKey = "connector.update.automatic";
    static constexpr const char* kDownloadKey = "connector.update.download";
    static constexpr const char* kFrontendKey = "connector.update.frontend";
    static constexpr const char* kNotifiedKey = "connector.update.notified";
    static constexpr const char* kLastUIFailureKey = "connector.update.lastUIFailure";
    // Posted on the default notification centre once per newly offered build.
    static constexpr const char* kAvailable = "VessikConnectorUpdateAvailable";
    static constexpr const char* kBadge = "\u2191";
    static constexpr std::chrono::milliseconds kPollInterval = std::chrono::hours(6);
    static constexpr std::chrono::milliseconds kRetryDelay = std::chrono::seconds(3);
    // Re-checks after "waiting" before the updater stops waiting for another copy's step:
    // longer than one step may run under the script's watchdog.
    static constexpr int kWaitingRetryLimit = 420;

    ConnectorUpdater(std::string directory, bool inspection, QObject* parent = nullptr);
    ConnectorUpdater(std::string directory, bool inspection, UserDefaults& defaults, QObject* parent = nullptr);
    ConnectorUpdater(std::string directory, bool inspection, Environment environment, QObject* parent = nullptr);
    ~ConnectorUpdater() override;

    // The update script run for one step; blocking. The standard worker.
    static Result perform(const std::string& resources, const std::string& directory, int64_t current,
                          const std::string& action, std::optional<int64_t> target);
    // A package path directly inside the state directory's "connector-updates-v1", named
    // "update-<digits>-<hex or dashes>.pkg"; judged on the text alone.
    static bool validPackageLocation(const std::string& path, const std::string& directory);

    void start();
    void check(bool manual);
    void download();
    void install();

    const std::string& phase() const { return m_phase; }
    const std::optional<Release>& release() const { return m_release; }
    const std::optional<std::string>& reason() const { return m_reason; }
    bool active() const { return m_active; }
    bool manuallyChecked() const { return m_manuallyChecked; }
    bool busy() const { return m_working || m_opening; }
    bool hasNotice() const { return m_release.has_value() || m_phase == "failed" || m_manuallyChecked || busy(); }
    // The phase's user text in the source language.
    QString message() const;
    const std::string& directory() const { return m_directory; }
    bool inspection() const { return m_inspection; }

    bool automatic() const { return m_automatic; }
    void setAutomatic(bool value);
    bool autoDownload() const { return m_autoDownload; }
    void setAutoDownload(bool value);

    // Badge every time, and once per build the in-application and the user notification.
    void notifyOnce();
    // Keeps the last application-side failure of the four known codes for the diagnostic report.
    void recordUIFailure(const std::string& code);

signals:
    void willChange();
    void changed();

private:
    void run(const std::string& action, const std::string& phase);
    QCoro::Task<> work(std::string resources, int64_t current, std::string action, std::optional<int64_t> target);
    QCoro::Task<> apply(std::string action, Result result);
    QCoro::Task<> openInstaller(std::string file, int64_t current);
    void scheduleRetry();
    void schedulePoll();

    void setPhase(const std::string& phase);

    std::string m_directory;
    bool m_inspection;
    Environment m_env;
    UserDefaults& m_defaults;
    UpdaterClock& m_clock;

    std::string m_phase = "idle";
    std::optional<Release> m_release;
    std::optional<std::string> m_reason;
    bool m_active = false;
    bool m_manuallyChecked = false;
    bool m_automatic = true;
    bool m_autoDownload = true;

    std::unique_ptr<DelayedTasks::Pending> m_polling;
    bool m_working = false;
    bool m_opening = false;
    std::unique_ptr<DelayedTasks::Pending> m_retry;
    bool m_retrying = false;
    int m_waitingRounds = 0;
    bool m_wantsInstall = false;
    int64_t m_notifiedBuild = 0;
    std::optional<std::string> m_failedAction;
    std::unique_ptr<DetachedChild> m_installer;
    std::function<void()> m_leftovers;  // the start's clean-up, until a step takes it along
};

}  // namespace vessik
