#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/ConnectorFeatures.h"
#include "supervision/CodexReopening.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/DiagnosticExport.h"
#include "supervision/DesktopObservation.h"

class QTimer;

namespace vessik {

class ConnectorArchiveRecoveryModel;
class ConnectorInstallationSession;
class ConnectorMarketplaceModel;
class ConnectorQuibFloatingController;
class ConnectorQuibModel;
class ConnectorUpdater;
class DesktopPermissionsHelper;
class LegacyServiceFlow;
class Pasteboard;
class SupervisedRuntime;
class UserDefaults;
class Workspace;

// The one application model: fixes the state directory, owns every long-lived model, runs the
// one-shot start-up road and the status poll, and carries the main window's small actions.
class ConnectorModel : public QObject {
    Q_OBJECT

public:
    // What the model takes from its surroundings; tests replace any part.
    struct Environment {
        QStringList arguments;
        std::string homeDirectory;
        std::function<TimePoint()> now;
        // Runs off the main thread.
        std::function<DesktopObservation(const std::string& stateDirectory, TimePoint now)> readObservation;
        std::function<std::optional<QImage>(const std::string& payload, TimePoint now)> renderQRCode;
        std::chrono::milliseconds pollInterval{5'000};
        std::chrono::milliseconds pairingClipboardLifetime{60'000};
        Pasteboard* pasteboard = nullptr;
        UserDefaults* defaults = nullptr;
        ConnectorRuntime::Environment runtime;
        DiagnosticExport::Environment diagnostics;
        CodexReopening::Environment codex;
        std::function<std::unique_ptr<ConnectorInstallationSession>()> makeInstallation;
        // The running bundle's resources folder, if any.
        std::function<std::optional<std::string>()> resourceFolder;
        // Starts the application copy at the given bundle path as a new instance.
        std::function<bool(const std::string& bundlePath)> openApplication;
        // Processes of running copies of this application, in the order the system lists them.
        std::function<std::vector<pid_t>()> runningCopies;
        std::function<bool(pid_t)> trustedRunningInterface;
        // Brings the running copy forward; false when it cannot be reached or proved genuine.
        std::function<QCoro::Task<bool>(pid_t)> activateApplication;
        std::function<void()> terminate;
        std::function<void(const QString& message, const QString& informative)> showAlert;
        // The file manager and the desktop's settings application; the session's when null.
        std::shared_ptr<const Workspace> workspace;
        // Which features this build does; ConnectorFeatures::built when empty.
        FeatureAvailability featureAvailable;
    };
    static Environment standardEnvironment(const QStringList& arguments);

    explicit ConnectorModel(Environment environment, QObject* parent = nullptr);
    ~ConnectorModel() override;

    // ---- published ----
    const DesktopObservation& observation() const { return m_observation; }
    const std::optional<QImage>& qrImage() const { return m_qrImage; }
    const std::optional<std::string>& qrPayload() const { return m_qrPayload; }
    const std::optional<std::string>& pairingCopyNotice() const { return m_pairingCopyNotice; }

    // ---- fixed at construction ----
    const std::string& stateDirectory() const { return m_stateDirectory; }
    bool inspection() const { return m_inspection; }
    ConnectorRuntime& runtime() const { return *m_runtime; }
    LegacyServiceFlow& legacyService() const { return *m_legacyService; }
    DiagnosticExport& diagnostics() const { return *m_diagnostics; }
    CodexReopening& codex() const { return *m_codex; }
    ConnectorArchiveRecoveryModel& archiveRecovery() const { return *m_archiveRecovery; }
    ConnectorMarketplaceModel& marketplace() const { return *m_marketplace; }
    ConnectorUpdater& updater() const { return *m_updater; }
    ConnectorQuibModel& quib() const { return *m_quib; }
    ConnectorQuibFloatingController& floatingQuib() const { return *m_floatingQuib; }
    ConnectorInstallationSession& installation() const { return *m_installation; }

    bool starting() const { return m_starting; }
    bool polling() const { return m_polling != nullptr; }
    int64_t readGeneration() const { return m_readGeneration; }
    bool desktopPermissionsRunning() const;
    // Whether the control of `feature` does anything in this build.
    bool offers(ConnectorFeature feature) const { return m_env.featureAvailable(feature); }

    // ---- operations ----
    void start();
    QCoro::Task<> refresh();
    void copyPairingInformation();
    void copyHostFingerprint();
    QCoro::Task<> migrate();
    QCoro::Task<> restoreLegacy();
    void setupDesktopPermissions();
    // Shows the exported diagnostic file in the file manager, without waiting for it.
    QCoro::Task<> revealDiagnosticFile();
    // Starts the desktop's settings program; says so in an alert when there is none.
    void openSystemSettings();
    // Cleans the port for the finding the user was shown. False, doing nothing, when the
    // supervisor's finding is no longer that one: the caller then shows the current one.
    bool confirmPortCleanup(const ConnectorRuntime::PortConflict& presented);

    // The state directory and inspection flag that `arguments` select.
    struct Selection {
        std::string stateDirectory;
        bool inspection = false;
    };
    static Selection selectStateDirectory(const QStringList& arguments, const std::string& homeDirectory);

    static constexpr const char* kReadingIssue = "正在读取本机连接状态…";
    static constexpr const char* kPairingChangedNotice = "配对信息已变化，请刷新后复制。";
    static constexpr const char* kCopyFailedNotice = "未能复制，请重试。";
    static constexpr const char* kPairingCopiedNotice = "已复制配对信息，请只发送给信任的设备。";
    static constexpr const char* kFingerprintCopiedNotice = "已复制完整宿主密钥指纹。";
    static constexpr const char* kPermissionsLaunchFailed = "无法打开远程桌面权限设置";
    static constexpr const char* kPermissionsLaunchAdvice = "请检查 Vessik Connector 安装后重试。";

signals:
    // Before and after any published value (or the runtime's, its flows' or the updater's) changes.
    void willChange();
    void changed();
    // This copy is the installed one and serves as the user's interface from now on.
    void becameInterface();

private:
    QCoro::Task<> runStart();
    void begin();
    void schedulePoll();
    void startInstalledCopyFailed(const std::string& reason);
    void setPairingCopyNotice(std::optional<std::string> notice);

    Environment m_env;

    DesktopObservation m_observation;
    std::optional<QImage> m_qrImage;
    std::optional<std::string> m_qrPayload;
    std::optional<std::string> m_pairingCopyNotice;

    QPointer<QTimer> m_pairingClipboardExpiry;
    QTimer* m_polling = nullptr;
    int64_t m_readGeneration = 0;
    int64_t m_revealGeneration = 0;
    std::unique_ptr<DesktopPermissionsHelper> m_desktopPermissionsHelper;
    std::string m_stateDirectory;
    std::unique_ptr<ConnectorRuntime> m_runtime;
    SupervisedRuntime* m_supervised = nullptr;  // the runtime's child
    std::unique_ptr<LegacyServiceFlow> m_legacyService;
    std::unique_ptr<DiagnosticExport> m_diagnostics;
    std::unique_ptr<CodexReopening> m_codex;
    std::unique_ptr<ConnectorArchiveRecoveryModel> m_archiveRecovery;
    std::unique_ptr<ConnectorMarketplaceModel> m_marketplace;
    std::unique_ptr<ConnectorUpdater> m_updater;
    std::unique_ptr<ConnectorQuibModel> m_quib;
    std::unique_ptr<ConnectorQuibFloatingController> m_floatingQuib;
    bool m_inspection = false;
    std::unique_ptr<ConnectorInstallationSession> m_installation;
    bool m_starting = false;
};

}  // namespace vessik
