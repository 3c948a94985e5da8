#include "supervision/DiagnosticExport.h"

#include <map>

#include <QPointer>
#include <QStandardPaths>

#include <QCoro/QCoroFuture>

#include "platform/clipboard/Pasteboard.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/FolderWriteFailure.h"
#include "common/Published.h"
#include "supervision/RuntimeScripts.h"
#include "supervision/SupervisionLog.h"
#include "platform/background/InBackground.h"

namespace vessik {

namespace {

constexpr const char* kRiskNotice = "检测到旧后台仍占用更新前的运行目录。已记录诊断，请导出日志提交给开发者。";
constexpr const char* kExportingMessage = "正在生成诊断日志…";
constexpr const char* kExportedMessage = "诊断日志已保存到下载文件夹，可直接发给开发者。不含密钥或会话正文。";
constexpr const char* kCopyingMessage = "正在生成诊断…";
constexpr const char* kCopiedMessage = "已复制诊断，不含密钥或会话内容。";
constexpr const char* kCopyFailedMessage = "诊断暂未生成，请稍后再试。";

}  // namespace

DiagnosticExport::Environment DiagnosticExport::standardEnvironment() {
    Environment environment;
    environment.downloadsFolder = []() -> std::optional<std::string> {
        // xdg-user-dirs' DOWNLOAD, else the home folder's "Downloads".
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty()) return std::nullopt;
        return folder.toStdString();
    };
    environment.reportSurroundings = [] { return DiagnosticReport::Surroundings::current(); };
    environment.copyText = [](const std::string& text) {
        Pasteboard& pasteboard = Pasteboard::general();
        pasteboard.clear();
        pasteboard.writeString(QString::fromStdString(text), false);
    };
    return environment;
}

DiagnosticExport::DiagnosticExport(const ConnectorRuntime& supervisor, Environment environment, QObject* parent)
    : QObject(parent), m_supervisor(supervisor), m_env(std::move(environment)) {
    connect(&supervisor, &ConnectorRuntime::installationRiskFound, this,
            [this] { publish(*this, m_diagnosticNotice, std::optional<std::string>(kRiskNotice)); });
}

DiagnosticExport::~DiagnosticExport() = default;

QFuture<void> DiagnosticExport::exportDiagnostic() {
    const auto runtime = m_supervisor.runtimeFolder();
    const auto& directory = m_supervisor.stateDirectory();
    if (m_exportingDiagnostic || !directory || !runtime) return QtFuture::makeReadyFuture();
    publish(*this, m_exportingDiagnostic, true);
    const auto folder = m_env.downloadsFolder ? m_env.downloadsFolder() : std::nullopt;
    if (!folder) {
        qCWarning(lcSupervision) << "diagnostic export: the user has no Downloads folder";
        publish(*this, m_exportingDiagnostic, false);
        return QtFuture::makeReadyFuture();
    }
    const std::string name = DiagnosticReport::fileName(m_env.now());
    publish(*this, m_diagnosticNotice, std::optional<std::string>(kExportingMessage));
    QPromise<void> done;
    auto finished = done.future();
    done.start();
    runExport(*runtime, *directory, *folder, name, std::move(done));
    return finished;
}

QCoro::Task<> DiagnosticExport::runExport(std::string runtime, std::string directory, std::string folder,
                                          std::string name, QPromise<void> done) {
    QPointer self(this);
    DiagnosticReport::Inputs inputs;
    inputs.directory = directory;
    inputs.build = m_supervisor.scripts().build.value_or("?");
    inputs.launch = m_supervisor.diagnosticLaunch();
    inputs.stateFolders = m_supervisor.stateFolders();
    auto installation = m_supervisor.installationDiagnostic();
    // The user defaults live on this thread: the report gets what they hold now.
    auto surroundings = m_env.reportSurroundings ? m_env.reportSurroundings() : DiagnosticReport::Surroundings{};
    if (surroundings.userDefault) {
        std::map<std::string, std::optional<nlohmann::json>> records;
        for (const char* key : {"connector.update.frontend", "connector.update.lastUIFailure"}) {
            records[key] = surroundings.userDefault(key);
        }
        surroundings.userDefault = [records](const std::string& key) -> std::optional<nlohmann::json> {
            const auto found = records.find(key);
            return found == records.end() ? std::nullopt : found->second;
        };
    }
    auto job = inDetachedThread([host = m_supervisor.scripts(), runtime, inputs = std::move(inputs), surroundings,
                                 installation = std::move(installation), folder, name]() mutable {
        inputs.probeText = RuntimeScripts::readUpgradeDiagnostic(host, runtime, inputs.directory);
        inputs.startup = RuntimeScripts::readStartupDiagnostic(host, runtime, inputs.directory);
        inputs.port = RuntimeScripts::readPortRecovery(host, runtime, inputs.directory, std::nullopt);
        inputs.running = RuntimeScripts::readRuntimeDiagnostic(host, runtime, inputs.directory);
        inputs.lifecycle = RuntimeScripts::readInstallationDiagnostic(host, runtime, inputs.directory, false);
        const std::string report = DiagnosticReport::diagnosticReport(inputs, surroundings);
        const auto bytes = DiagnosticReport::withInstallation(report, installation);
        // A report that cannot be encoded is a failure, never an empty file that counts as saved.
        using Saved = Result<std::string, DiagnosticReport::SaveFailure>;
        if (!bytes) return Saved(Failure(DiagnosticReport::SaveFailure{true, 0}));
        // A fresh home has no Downloads folder yet.
        if (const int error = DiagnosticReport::makeDownloadsFolder(folder))
            return Saved(Failure(DiagnosticReport::SaveFailure{false, error}));
        return DiagnosticReport::saveDiagnostic(*bytes, folder, name);
    });
    const auto saved = (co_await job).take();
    if (!self) co_return;
    if (saved) {
        qCInfo(lcSupervision) << "diagnostic report saved to the Downloads folder";
        publish(*this, m_diagnosticFileURL, std::optional<std::string>(*saved));
        publish(*this, m_diagnosticNotice, std::optional<std::string>(kExportedMessage));
    } else {
        const auto& failure = saved.error();
        qCWarning(lcSupervision).noquote()
            << "diagnostic report could not be saved to the Downloads folder:"
            << (failure.unusableReport ? QStringLiteral("unusable report")
                                       : QString::fromStdString(FolderWriteFailure::errorName(failure.error)));
        publish(*this, m_diagnosticNotice,
                std::optional<std::string>(failure.unusableReport
                                               ? FolderWriteFailure::reportUnusable()
                                               : FolderWriteFailure::reportNotSaved(folder, failure.error)));
    }
    publish(*this, m_exportingDiagnostic, false);
    done.finish();
}

QFuture<void> DiagnosticExport::copyUpgradeDiagnostic() {
    const auto runtime = m_supervisor.runtimeFolder();
    const auto& directory = m_supervisor.stateDirectory();
    if (m_copyingDiagnostic || !directory || !runtime) return QtFuture::makeReadyFuture();
    m_copyingDiagnostic = true;
    publish(*this, m_diagnosticNotice, std::optional<std::string>(kCopyingMessage));
    QPromise<void> done;
    auto finished = done.future();
    done.start();
    runCopy(*runtime, *directory, std::move(done));
    return finished;
}

QCoro::Task<> DiagnosticExport::runCopy(std::string runtime, std::string directory, QPromise<void> done) {
    QPointer self(this);
    auto job = inDetachedThread([host = m_supervisor.scripts(), runtime, directory] {
        const auto probe = RuntimeScripts::readUpgradeDiagnostic(host, runtime, directory);
        const auto port = RuntimeScripts::readPortRecovery(host, runtime, directory, std::nullopt);
        const auto lifecycle = RuntimeScripts::readInstallationDiagnostic(host, runtime, directory, false);
        return DiagnosticReport::copiedText(probe, port, lifecycle);
    });
    const std::optional<std::string> text = (co_await job).take();
    if (!self) co_return;
    if (text) {
        if (m_env.copyText) m_env.copyText(*text);
        publish(*this, m_diagnosticNotice, std::optional<std::string>(kCopiedMessage));
    } else {
        publish(*this, m_diagnosticNotice, std::optional<std::string>(kCopyFailedMessage));
    }
    m_copyingDiagnostic = false;
    done.finish();
}

}  // namespace vessik
