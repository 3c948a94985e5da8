#include "app/ConnectorModel.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include <QCoro/QCoroSignal>
#include <QTimer>

#include "app/ApplicationActivation.h"
#include "app/ConnectorFeatures.h"
#include "app/ConnectorLog.h"
#include "app/SupervisedConnectorRuntime.h"
#include "app/DesktopPermissionsHelper.h"
#include "common/DetachedProcess.h"
#include "common/ExceptionReason.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"
#include "localization/OutsideText.h"
#include "localization/TitleBarRoom.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalized.h"
#include "marketplace/ConnectorMarketplaceModel.h"
#include "platform/background/InBackground.h"
#include "platform/bundle/MainBundle.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/workspace/Workspace.h"
#include "recovery/ConnectorArchiveRecoveryModel.h"
#include "supervision/LegacyServiceFlow.h"
#include "supervision/PairingQRCode.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorInstallationSession.h"
#include "updates/ConnectorUpdater.h"
#include "platform/workspace/RunningApplications.h"

namespace vessik {

namespace {

std::optional<std::string> bundleResources() {
    const auto bundle = MainBundle::current();
    return bundle ? bundle->resourceFolder() : std::nullopt;
}

bool openApplicationCopy(const std::string& bundlePath) {
    const auto bundle = MainBundle::fromExecutable(bundlePath + "/Contents/MacOS/probe");
    if (!bundle) return false;
    const auto executable = bundle->infoString("CFBundleExecutable");
    if (!executable || executable->empty() || executable->find('/') != std::string::npos) return false;
    DetachedRequest request;
    request.program = bundle->contentsPath() + "/MacOS/" + *executable;
    return spawnDetached(request).ok();
}

// Whether one of them is a genuine copy is for trustedRunningInterface to say.
std::vector<pid_t> runningApplicationCopies() {
    std::vector<pid_t> copies;
    for (const auto& application : runningApplications(ConnectorInstallation::bundleID))
        copies.push_back(application.pid());
    return copies;
}

const char* reasonFor(ConnectorInstallation::Failure::Case failure) {
    switch (failure) {
    case ConnectorInstallation::Failure::untrusted: return "APP_SIGNATURE_UNVERIFIED";
    case ConnectorInstallation::Failure::unsafePath: return "APP_INSTALL_PATH_UNSAFE";
    case ConnectorInstallation::Failure::busy: return "APP_INSTALL_BUSY";
    case ConnectorInstallation::Failure::installFailed: return "APP_REPLACEMENT_FAILED";
    case ConnectorInstallation::Failure::applicationStillRunning: return "APP_FRONTEND_EXIT_PENDING";
    }
    return "APP_REPLACEMENT_FAILED";
}

// The warning before Codex is asked to quit: "取消" first and the default, so Return never
// restarts Codex.
QCoro::Task<bool> confirmCodexRestart() {
    const std::unique_ptr<QMessageBox, void (*)(QMessageBox*)> box(
        new QMessageBox(QMessageBox::Warning, QString(), UILocalized(QStringLiteral("重启 Codex 并接入共享输入？")),
                        QMessageBox::NoButton),
        [](QMessageBox* alert) { alert->deleteLater(); });
    box->setObjectName("codex.confirmation");
    TitleBarRoom::keep(box.get());
    box->setInformativeText(
        UILocalized(QStringLiteral("Codex 会先正常退出。正在运行的任务可能中断，请保存进度后确认。")));
    QPushButton* cancel = box->addButton(UICatalogTranslator::key("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("cancel");
    QPushButton* restart = box->addButton(UICatalogTranslator::key("重启 Codex"), QMessageBox::AcceptRole);
    restart->setObjectName("confirm");
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
    co_await qCoro(box.get(), &QMessageBox::finished);
    co_return box->clickedButton() == restart;
}

QCoro::Task<> showCodexResult(std::string text) {
    const std::unique_ptr<QMessageBox, void (*)(QMessageBox*)> box(
        new QMessageBox(QMessageBox::NoIcon, QString(), UILocalized(QString::fromStdString(text)), QMessageBox::Ok),
        [](QMessageBox* alert) { alert->deleteLater(); });
    box->setObjectName("codex.result");
    TitleBarRoom::keep(box.get());
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
    co_await qCoro(box.get(), &QMessageBox::finished);
}

}  // namespace

ConnectorModel::Environment ConnectorModel::standardEnvironment(const QStringList& arguments) {
    Environment env;
    env.arguments = arguments;
    env.homeDirectory = QDir::homePath().toStdString();
    env.now = [] { return std::chrono::system_clock::now(); };
    env.readObservation = &DesktopObservation::read;
    env.renderQRCode = [](const std::string& payload, TimePoint now) { return PairingQRCode::image(payload, now); };
    env.runtime = ConnectorRuntime::standardEnvironment();
    env.diagnostics = DiagnosticExport::standardEnvironment();
    env.codex = CodexReopening::standardEnvironment();
    env.codex.confirm = &confirmCodexRestart;
    env.codex.alert = &showCodexResult;
    env.makeInstallation = [] { return std::make_unique<ConnectorInstallationSession>(); };
    env.resourceFolder = &bundleResources;
    env.openApplication = &openApplicationCopy;
    env.runningCopies = &runningApplicationCopies;
    env.trustedRunningInterface = &ConnectorInstallation::trustedRunningInterface;
    env.activateApplication = [](pid_t pid) {
        return ApplicationActivation::activate(pid, &ConnectorInstallation::trustedRunningInterface);
    };
    env.terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    env.showAlert = [](const QString& message, const QString& informative) {
        QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
        TitleBarRoom::keep(&box);
        OutsideText::showInformative(&box, informative);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    };
    return env;
}

ConnectorModel::Selection ConnectorModel::selectStateDirectory(const QStringList& arguments,
                                                               const std::string& homeDirectory) {
    const qsizetype option = arguments.indexOf(QStringLiteral("--inspect-state"));
    if (option >= 0 && option + 1 < arguments.size() && arguments[option + 1].startsWith('/'))
        return {arguments[option + 1].toStdString(), true};
    return {homeDirectory + "/.vessik", false};
}

ConnectorModel::ConnectorModel(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)), m_observation{{}, std::nullopt, kReadingIssue, m_env.now()} {
    if (!m_env.pasteboard) m_env.pasteboard = &Pasteboard::general();
    if (!m_env.defaults) m_env.defaults = &UserDefaults::standard();
    if (!m_env.workspace) m_env.workspace = std::make_shared<Workspace>();
    if (!m_env.featureAvailable) m_env.featureAvailable = &ConnectorFeatures::built;
    m_runtime = std::make_unique<ConnectorRuntime>(m_env.runtime);
    m_supervised = new SupervisedConnectorRuntime(*m_runtime);
    m_legacyService = std::make_unique<LegacyServiceFlow>(*m_runtime);
    m_diagnostics = std::make_unique<DiagnosticExport>(*m_runtime, m_env.diagnostics);
    m_codex = std::make_unique<CodexReopening>(*m_runtime, m_env.codex);
    m_installation = m_env.makeInstallation();
    const auto selection = selectStateDirectory(m_env.arguments, m_env.homeDirectory);
    m_stateDirectory = selection.stateDirectory;
    m_inspection = selection.inspection;
    m_archiveRecovery = std::make_unique<ConnectorArchiveRecoveryModel>(m_stateDirectory);
    m_marketplace = std::make_unique<ConnectorMarketplaceModel>(m_stateDirectory);
    m_updater = std::make_unique<ConnectorUpdater>(m_stateDirectory, m_inspection, *m_env.defaults);
    m_quib = std::make_unique<ConnectorQuibModel>(m_stateDirectory);
    m_floatingQuib = std::make_unique<ConnectorQuibFloatingController>(m_quib.get(), m_inspection);

    // Views that watch only this model redraw when the supervisor, its flows or the updater
    // change. Passed on at once: "will change" must arrive while the old value is still in place.
    connect(m_runtime.get(), &ConnectorRuntime::willChange, this, &ConnectorModel::willChange);
    connect(m_runtime.get(), &ConnectorRuntime::changed, this, &ConnectorModel::changed);
    connect(m_legacyService.get(), &LegacyServiceFlow::willChange, this, &ConnectorModel::willChange);
    connect(m_legacyService.get(), &LegacyServiceFlow::changed, this, &ConnectorModel::changed);
    connect(m_diagnostics.get(), &DiagnosticExport::willChange, this, &ConnectorModel::willChange);
    connect(m_diagnostics.get(), &DiagnosticExport::changed, this, &ConnectorModel::changed);
    connect(m_codex.get(), &CodexReopening::willChange, this, &ConnectorModel::willChange);
    connect(m_codex.get(), &CodexReopening::changed, this, &ConnectorModel::changed);
    connect(m_updater.get(), &ConnectorUpdater::willChange, this, &ConnectorModel::willChange);
    connect(m_updater.get(), &ConnectorUpdater::changed, this, &ConnectorModel::changed);
}

// A pending clipboard clearing outlives the model: it belongs to the clipboard.
ConnectorModel::~ConnectorModel() = default;

bool ConnectorModel::desktopPermissionsRunning() const {
    return m_desktopPermissionsHelper && m_desktopPermissionsHelper->isRunning();
}

void ConnectorModel::start() {
    if (m_polling || m_starting) return;
    m_starting = true;
    (void)runStart();
}

QCoro::Task<> ConnectorModel::runStart() {
    if (m_inspection) {
        begin();
        co_return;
    }
    m_runtime->installationPhase("preparing", std::nullopt);
    QPointer self(this);
    std::optional<ConnectorInstallation::Failure::Case> failure;
    std::optional<std::string> installedCopy;
    bool failed = false;
    try {
        installedCopy = co_await m_installation->prepare();
    } catch (const ConnectorInstallation::Failure& error) {
        failed = true;
        failure = error.value();
    } catch (const std::exception& error) {
        qCWarning(appLog) << "preparing the installation failed:" << exceptionReason(error).c_str();
        failed = true;
    } catch (...) {
        qCWarning(appLog) << "preparing the installation failed";
        failed = true;
    }
    if (!self) co_return;

    if (!failed && !installedCopy) {
        qCInfo(appLog) << "this copy is the installed one; starting the supervisor and the status poll";
        m_runtime->installationPhase("installed", std::nullopt);
        emit becameInterface();
        begin();
        co_return;
    }
    if (!failed) {
        if (m_env.openApplication(*installedCopy)) {
            qCInfo(appLog) << "started the installed copy; this copy quits";
            m_env.terminate();
            co_return;
        }
        qCWarning(appLog) << "the installed copy could not be started";
        startInstalledCopyFailed("APP_REPLACEMENT_FAILED");
        co_return;
    }
    if (failure == ConnectorInstallation::Failure::busy) {
        const pid_t own = ::getpid();
        for (const pid_t pid : m_env.runningCopies()) {
            if (pid == own || !m_env.trustedRunningInterface(pid)) continue;
            auto activating = m_env.activateApplication(pid);
            const bool activated = co_await std::move(activating);
            if (!self) co_return;
            if (!activated) continue;
            qCInfo(appLog) << "the installation is busy; handed over to the running copy" << pid;
            m_env.terminate();
            co_return;
        }
    }
    startInstalledCopyFailed(failure ? reasonFor(*failure) : "APP_REPLACEMENT_FAILED");
}

void ConnectorModel::startInstalledCopyFailed(const std::string& reason) {
    qCWarning(appLog) << "start-up stopped:" << reason.c_str() << "; no runtime is started by this copy";
    // Nothing retries: `starting` stays set and the poll never begins in this process.
    m_runtime->installationFailed(m_stateDirectory, reason);
}

void ConnectorModel::begin() {
    qCInfo(appLog) << (m_inspection ? "inspecting a state folder read-only" : "supervising the runtime")
                   << "; polling every" << m_env.pollInterval.count() << "ms";
    m_runtime->start(m_stateDirectory, m_inspection);
    m_updater->start();
    m_quib->start();
    // The floating panel takes this desktop's display only once the desktop companion is on.
    if (ConnectorFeatures::built(ConnectorFeature::desktopCompanion)) m_floatingQuib->start();
    m_polling = new QTimer(this);
    m_polling->setSingleShot(true);
    m_polling->setTimerType(Qt::PreciseTimer);
    connect(m_polling, &QTimer::timeout, this, &ConnectorModel::schedulePoll);
    schedulePoll();
}

void ConnectorModel::schedulePoll() {
    // The period is the interval plus the time a refresh takes.
    QPointer self(this);
    QCoro::connect(refresh(), this, [self] {
        if (self && self->m_polling) self->m_polling->start(self->m_env.pollInterval);
    });
}

QCoro::Task<> ConnectorModel::refresh() {
    const int64_t generation = ++m_readGeneration;
    QPointer self(this);
    // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto reading = inBackground([read = m_env.readObservation, now = m_env.now, directory = m_stateDirectory] {
        return read(directory, now());
    });
    DesktopObservation observation = (co_await std::move(reading)).take();
    if (!self || generation != m_readGeneration) co_return;  // a newer read owns the window

    m_runtime->observe(observation.status);

    const TimePoint now = m_env.now();
    std::optional<std::string> payload;
    if (observation.status && observation.status->validInvitation(now, observation.candidates) &&
        observation.status->pairing)
        payload = observation.status->pairing->payload;

    emit willChange();
    if (payload != m_qrPayload) {
        m_qrImage = payload ? m_env.renderQRCode(*payload, now) : std::nullopt;
        m_qrPayload = payload;
    }
    const bool hasStatus = observation.status.has_value();
    m_observation = std::move(observation);
    emit changed();

    if (!m_inspection && hasStatus) co_await m_installation->cleanPreviousApplications(*m_supervised);
}

void ConnectorModel::setPairingCopyNotice(std::optional<std::string> notice) {
    emit willChange();
    m_pairingCopyNotice = std::move(notice);
    emit changed();
}

void ConnectorModel::copyPairingInformation() {
    const TimePoint now = m_env.now();
    const auto& status = m_observation.status;
    const auto payload =
        status ? status->copyablePairingPayload(now, m_observation.candidates, m_qrPayload) : std::nullopt;
    if (!payload) {
        qCInfo(appLog) << "pairing copy refused: the invitation on screen is no longer valid";
        setPairingCopyNotice(kPairingChangedNotice);
        (void)refresh();
        return;
    }
    Pasteboard* pasteboard = m_env.pasteboard;
    if (!pasteboard->writeString(QString::fromStdString(*payload), true)) {
        qCWarning(appLog) << "the pairing information could not be put on the clipboard";
        setPairingCopyNotice(kCopyFailedNotice);
        return;
    }
    setPairingCopyNotice(kPairingCopiedNotice);
    if (m_pairingClipboardExpiry) delete m_pairingClipboardExpiry.data();

    // The timer belongs to the clipboard, so the clearing does not depend on this model living.
    auto* expiry = new QTimer(pasteboard);
    expiry->setSingleShot(true);
    expiry->setTimerType(Qt::PreciseTimer);
    QPointer self(this);
    const int64_t changeCount = pasteboard->changeCount();
    connect(expiry, &QTimer::timeout, pasteboard, [expiry, pasteboard, changeCount, self] {
        if (pasteboard->changeCount() == changeCount) pasteboard->clear();
        if (self) self->setPairingCopyNotice(std::nullopt);
        expiry->deleteLater();
    });
    m_pairingClipboardExpiry = expiry;
    expiry->start(m_env.pairingClipboardLifetime);
}

void ConnectorModel::copyHostFingerprint() {
    const auto& status = m_observation.status;
    if (!status) return;
    const auto invitation = status->validInvitation(m_env.now(), m_observation.candidates);
    if (!invitation) return;
    (void)m_env.pasteboard->writeString(QString::fromStdString(invitation->hostKeySha256), false);
    setPairingCopyNotice(kFingerprintCopiedNotice);
}

QCoro::Task<> ConnectorModel::migrate() {
    QPointer self(this);
    co_await m_legacyService->migrate(m_stateDirectory);
    if (!self) co_return;
    co_await refresh();
}

QCoro::Task<> ConnectorModel::restoreLegacy() {
    QPointer self(this);
    co_await m_legacyService->restoreLegacy();
    if (!self) co_return;
    co_await refresh();
}

void ConnectorModel::setupDesktopPermissions() {
    if (m_inspection) return;
    if (m_desktopPermissionsHelper && m_desktopPermissionsHelper->isRunning()) return;
    const auto resources = m_env.resourceFolder();
    if (!resources) return;
    auto helper = DesktopPermissionsHelper::launch(*resources + "/runtime/connector/native/viewcaster");
    if (!helper) {
        qCWarning(appLog) << "the desktop permissions walkthrough could not be started";
        m_env.showAlert(UILocalized(QString::fromUtf8(kPermissionsLaunchFailed)),
                        UILocalized(QString::fromUtf8(kPermissionsLaunchAdvice)));
        return;
    }
    qCInfo(appLog) << "started the desktop permissions walkthrough, pid" << helper->pid();
    m_desktopPermissionsHelper = std::move(helper);
}

QCoro::Task<> ConnectorModel::revealDiagnosticFile() {
    const auto location = m_diagnostics->diagnosticFileURL();
    if (!location) co_return;
    const int64_t generation = ++m_revealGeneration;
    QPointer self(this);
    // The workspace stays alive for the wait even if this model does not.
    const std::shared_ptr<const Workspace> workspace = m_env.workspace;
    const bool shown = co_await workspace->revealFile(QString::fromStdString(*location));
    if (!self || generation != m_revealGeneration) co_return;  // a newer request speaks for itself
    if (shown) co_return;
    qCWarning(appLog) << "the diagnostic file could not be shown";
    // Without a file manager the click would otherwise do nothing at all.
    m_env.showAlert(UILocalized(QStringLiteral("没有可以显示诊断日志的文件管理器。")),
                    UILocalized(QStringLiteral("诊断日志保存在：") + QString::fromStdString(*location)));
}

void ConnectorModel::openSystemSettings() {
    if (m_env.workspace->openSettingsApplication()) return;
    qCWarning(appLog) << "no settings application was opened";
    // Without a settings program the click would otherwise do nothing at all.
    m_env.showAlert(UILocalized(QStringLiteral("没有可以打开的系统设置程序。")),
                    UILocalized(QStringLiteral("请从桌面的菜单打开系统设置，按需允许网络连接与文件访问。")));
}

bool ConnectorModel::confirmPortCleanup(const ConnectorRuntime::PortConflict& presented) {
    if (m_runtime->portConflict() != presented) {
        qCInfo(appLog) << "port cleanup not confirmed: the finding changed since it was shown";
        return false;
    }
    qCInfo(appLog) << "port cleanup confirmed for" << presented.owners.size() << "occupying processes";
    m_runtime->confirmPortCleanup(presented);
    return true;
}

}  // namespace vessik
