#include "supervision/ConnectorRuntime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include "common/DetachedProcess.h"
#include "common/Environment.h"
#include "common/Pidfd.h"
#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "platform/bundle/MainBundle.h"
#include "supervision/ConnectorStatusFile.h"

namespace vessik {

namespace {

constexpr const char* kRuntimePath = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";
constexpr const char* kInspectionMessage = "只读界面检查，不启动服务。";
constexpr const char* kCheckingNotice = "正在核验已有后台与更新状态…";
constexpr const char* kLegacyLoadedMessage =
    "现役 Connector 仍由旧服务管理。请先安全结束其任务并迁移服务；本应用不会启动第二个 Adapter。";
constexpr const char* kStateUnsafeMessage = "本机状态路径不安全，未启动。";
constexpr const char* kPeerFolderUnsafeMessage = "本机状态目录权限不安全，未启动。";
constexpr const char* kLogUnsafeMessage = "运行日志权限不安全，未启动。";
constexpr const char* kLaunchingMessage = "正在启动直连与加密中继服务…";
constexpr const char* kLaunchFailedPrefix = "直连服务启动失败：";
constexpr const char* kPortReason = "连接端口被占用，正在识别占用者";
constexpr const char* kAbnormalReason = "直连服务异常退出";
constexpr const char* kStatusLostReason = "直连服务状态暂时无法验证";
constexpr const char* kLockHeldMessage = "已有后台持锁，正在核验其状态；不会反复启动第二个后台。";
constexpr const char* kGiveUpMessage = "直连服务暂无法稳定恢复，已停止自动尝试；请检查运行日志。配对和缓存未改变。";
constexpr const char* kRecoverySuffix = " 秒后恢复；配对和缓存保留，不会重发正文。";
constexpr const char* kRiskCode = "INSTALLER_RUNTIME_DIRECTORY_REPLACED";
constexpr const char* kRiskNotice = "检测到旧后台仍占用更新前的运行目录。已记录诊断，请导出日志提交给开发者。";
constexpr const char* kMigratingMessage = "正在正常结束旧服务；不会强制终止或清除状态…";
constexpr const char* kMigrationFailedPrefix = "迁移未完成，未启动第二个 Adapter。请检查本机维护结果：";
constexpr const char* kRestoredMessage = "原服务已恢复，原状态保留；未自动切换手机连接。";
constexpr const char* kRestoreFailedMessage = "未恢复原服务；请检查维护日志，未覆盖任何状态。";
constexpr std::size_t kMigrationOutputCharacters = 240;

std::string describeError(int error) { return std::strerror(error); }

}  // namespace

struct ConnectorRuntime::Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> poll;  // when no pidfd could be had
    bool reaped = false;

    // Reaps the process when it has ended: (status, signaled).
    std::optional<std::pair<int32_t, bool>> tryReap() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid != pid)
            return std::nullopt;
        reaped = true;
        if (info.si_code == CLD_EXITED) return std::make_pair(static_cast<int32_t>(info.si_status), false);
        return std::make_pair(static_cast<int32_t>(info.si_status), true);
    }
};

ConnectorRuntime::Environment ConnectorRuntime::standardEnvironment() {
    Environment environment;
    const auto bundle = MainBundle::current();
    environment.resourceFolder = [] {
        const auto current = MainBundle::current();
        return current ? current->resourceFolder() : std::nullopt;
    };
    environment.scripts = RuntimeScripts::Host::current(bundle ? bundle->infoString("CFBundleVersion") : std::nullopt);
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    environment.delays = DelayedTasks::eventLoopTimers();
    return environment;
}

ConnectorRuntime::ConnectorRuntime(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)) {}

ConnectorRuntime::~ConnectorRuntime() {
    // The runtime keeps running; only its exit status is collected, so no zombie is left.
    if (m_child && !m_child->reaped) {
        std::thread([pid = m_child->pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

template <class T, class V>
void ConnectorRuntime::publish(T& member, V&& value) {
    if (member == value) return;
    emit willChange();
    member = std::forward<V>(value);
    emit changed();
}

std::optional<pid_t> ConnectorRuntime::childPid() const {
    if (!m_child) return std::nullopt;
    return m_child->pid;
}

std::optional<std::string> ConnectorRuntime::runtimeFolder() const {
    const auto resources = m_env.resourceFolder ? m_env.resourceFolder() : std::nullopt;
    if (!resources) return std::nullopt;
    return *resources + "/runtime";
}

// ---- start requests ----

void ConnectorRuntime::start(const std::string& stateDirectory, bool inspection) {
    m_stateDirectory = stateDirectory;
    if (inspection) {
        publish(m_message, std::string(kInspectionMessage));
        return;
    }
    prepareStart(stateDirectory, false, false, std::nullopt);
}

void ConnectorRuntime::prepareStart(const std::string& stateDirectory, bool confirmedTerminalIdle,
                                    bool confirmedForce, const std::optional<PortConflict>& portConfirmation) {
    m_stateDirectory = stateDirectory;
    if (m_child || m_restartTask || m_checkingUpgrade || m_probingLegacy) return;
    m_upgradePoll.reset();
    m_checkingUpgrade = true;
    publish(m_upgradeNeedsConfirmation, false);
    publish(m_forceUpgradeNeedsConfirmation, false);
    publish(m_cleaningPort, portConfirmation.has_value());
    publish(m_upgradeNotice, std::optional<std::string>(kCheckingNotice));

    const auto runtime = runtimeFolder();
    if (!runtime) {
        m_checkingUpgrade = false;
        return;
    }
    const uint64_t generation = ++m_checkGeneration;
    QtConcurrent::run([host = m_env.scripts, runtime = *runtime, stateDirectory, confirmedTerminalIdle,
                       confirmedForce, portConfirmation] {
        return UpgradeDecision::run(host, runtime, stateDirectory, confirmedTerminalIdle, confirmedForce,
                                    portConfirmation);
    }).then(this, [this, generation, stateDirectory](const UpgradeDecision::Check& check) {
        if (generation != m_checkGeneration) return;
        applyCheck(stateDirectory, check);
    });
}

void ConnectorRuntime::applyCheck(const std::string& directory, const UpgradeDecision::Check& check) {
    m_checkingUpgrade = false;
    publish(m_cleaningPort, false);

    UpgradeDecision::State state{m_message, m_upgradeNotice, m_upgradeNeedsConfirmation,
                                 m_forceUpgradeNeedsConfirmation, m_portConflict, m_lastPortPromptToken,
                                 m_observingExternalRuntime, false};
    const auto next = UpgradeDecision::decide(state, check);
    m_observingExternalRuntime = state.observingExternalRuntime;
    m_lastPortPromptToken = state.lastPortPromptToken;
    publish(m_portConflict, std::move(state.portConflict));
    publish(m_upgradeNeedsConfirmation, state.upgradeNeedsConfirmation);
    publish(m_forceUpgradeNeedsConfirmation, state.forceUpgradeNeedsConfirmation);
    publish(m_upgradeNotice, std::move(state.upgradeNotice));
    publish(m_message, std::move(state.message));
    if (state.portDialogRequested) publish(m_portConflictPrompt, std::optional<QUuid>(QUuid::createUuid()));

    switch (next) {
    case UpgradeDecision::Next::launch:
        launchPrepared(directory);
        break;
    case UpgradeDecision::Next::recheck:
        armRecheck(directory, kUpgradeRecheck);
        break;
    case UpgradeDecision::Next::observe:
        break;
    }
}

void ConnectorRuntime::armRecheck(const std::string& directory, std::chrono::milliseconds delay) {
    m_upgradePoll = m_env.delays->after(delay, [this, directory] {
        m_upgradePoll.reset();
        start(directory, false);
    });
}

// ---- launch ----

void ConnectorRuntime::launchPrepared(const std::string& stateDirectory) {
    if (m_child || m_restartTask || m_probingLegacy) return;
    m_stateDirectory = stateDirectory;
    // The service manager may take its time; the window stays responsive meanwhile.
    m_probingLegacy = true;
    const uint64_t generation = ++m_launchGeneration;
    QtConcurrent::run([systemctl = m_env.systemctl, timeout = m_env.legacyProbeTimeout] {
        return LegacyService::probe(systemctl, timeout);
    }).then(this, [this, generation, stateDirectory](LegacyService::ProbeResult probe) {
        if (generation != m_launchGeneration) return;
        m_probingLegacy = false;
        continueLaunch(stateDirectory, probe);
    });
}

void ConnectorRuntime::launchFailed(int error) {
    if (m_diagnosticLaunch) {
        m_diagnosticLaunch->phase = "spawn_failed";
        m_diagnosticLaunch->spawnError = error;
    }
    publish(m_message, std::string(kLaunchFailedPrefix) + describeError(error));
}

void ConnectorRuntime::continueLaunch(const std::string& directory, LegacyService::ProbeResult probe) {
    if (m_child || m_restartTask) return;
    if (probe.probe == LegacyService::Probe::failed) return launchFailed(probe.error);
    if (probe.probe == LegacyService::Probe::loaded) {
        publish(m_needsMigration, true);
        publish(m_message, std::string(kLegacyLoadedMessage));
        return;
    }

    const auto runtime = runtimeFolder();
    if (!runtime) return launchFailed(ENOENT);

    // A link is not a private folder: the attributes are those of the path itself.
    if (const auto error = makePrivateFolders(directory)) return launchFailed(error.value());
    if (const auto state = checkPrivatePath(directory, {.forbiddenModeBits = 022}); !state) {
        if (state.error().check == PrivatePathCheck::unreadable) return launchFailed(state.error().error.value());
        return publish(m_message, std::string(kStateUnsafeMessage));
    }
    const std::string peer = ConnectorStatusFile::folderPath(directory);
    if (::mkdir(peer.c_str(), 0700) != 0 && errno != EEXIST) return launchFailed(errno);
    if (const auto folder = checkPrivatePath(peer); !folder) {
        if (folder.error().check == PrivatePathCheck::unreadable) return launchFailed(folder.error().error.value());
        return publish(m_message, std::string(kPeerFolderUnsafeMessage));
    }

    // The log is opened without following a link and judged on the open descriptor, so no
    // path swap between the check and the use can hand the runtime someone else's file.
    const std::string logPath = peer + "/runtime.log";
    constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    UniqueFd log(::open(logPath.c_str(), kLogFlags));
    if (!log && errno == ENOENT) log = UniqueFd(::open(logPath.c_str(), kLogFlags | O_CREAT | O_EXCL, 0600));
    if (!log) {
        // A link, a FIFO without a reader or a folder is not a private log.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return publish(m_message, std::string(kLogUnsafeMessage));
        return launchFailed(errno);
    }
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) return launchFailed(errno);
    if (judgePrivateFile(st)) return publish(m_message, std::string(kLogUnsafeMessage));
    const int flags = ::fcntl(log.get(), F_GETFL);
    if (flags < 0 || ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return launchFailed(errno);
    const off_t offset = ::lseek(log.get(), 0, SEEK_END);
    if (offset < 0) return launchFailed(errno);
    const auto startedAt = m_env.now();

    m_diagnosticLaunch = DiagnosticLaunch{
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(startedAt.time_since_epoch()).count()) /
            1000.0,
        static_cast<uint64_t>(offset), "spawn", std::nullopt, std::nullopt, std::nullopt};

    DetachedRequest request;
    request.program = *runtime + "/connector/native/solotoken";
    request.arguments = {peer + "/runtime.lock", *runtime + "/node", *runtime + "/connector/peer-main.mjs"};
    request.workingDirectory = *runtime;
    request.environment = runtimeEnvironment(directory);
    request.standardOutput = log.get();
    request.standardError = log.get();
    const auto spawned = spawnDetached(request);
    if (!spawned) return launchFailed(spawned.error());

    auto child = std::make_unique<Child>();
    child->pid = *spawned;
    child->pidfd = pidfdOpen(child->pid);
    const pid_t pid = child->pid;
    const auto reportIfEnded = [this, pid] {
        if (!m_child || m_child->pid != pid || m_child->reaped) return;
        const auto ended = m_child->tryReap();
        if (!ended) return;
        if (m_child->notifier) m_child->notifier->setEnabled(false);
        if (m_child->poll) m_child->poll->stop();
        // Handled later: the watcher that noticed belongs to the child record about to go.
        QMetaObject::invokeMethod(
            this, [this, pid, ended] { childEnded(pid, ended->first, ended->second); }, Qt::QueuedConnection);
    };
    if (child->pidfd) {
        child->notifier = std::make_unique<QSocketNotifier>(child->pidfd.get(), QSocketNotifier::Read);
        connect(child->notifier.get(), &QSocketNotifier::activated, this, reportIfEnded);
    } else {
        child->poll = std::make_unique<QTimer>();
        connect(child->poll.get(), &QTimer::timeout, this, reportIfEnded);
        child->poll->start(250);
    }
    m_child = std::move(child);
    m_observingExternalRuntime = false;
    m_diagnosticLaunch->phase = "running";

    if (::close(log.release()) != 0) return launchFailed(errno);
    publish(m_message, std::string(kLaunchingMessage));
}

std::vector<std::string> ConnectorRuntime::runtimeEnvironment(const std::string& directory) const {
    std::vector<std::string> environment = m_env.scripts.environment ? *m_env.scripts.environment : currentEnvironment();
    setEnvironmentEntry(environment, "PATH", kRuntimePath);
    setEnvironmentEntry(environment, "VESSIK_STATE_DIR", directory);
    setEnvironmentEntry(environment, "VESSIK_INPUT_TUI_V1", "1");
    setEnvironmentEntry(environment, "VESSIK_REALTIME_READ_V1", "1");
    return environment;
}

// ---- exits ----

void ConnectorRuntime::childEnded(pid_t pid, int32_t status, bool signaled) {
    if (!m_child || m_child->pid != pid) return;
    m_child.reset();
    didExit(status, signaled);
}

bool ConnectorRuntime::abnormalExit(int32_t status, bool signaled) {
    if (signaled) return status != SIGINT && status != SIGTERM;
    return status == 12 || (status >= 129 && status <= 159 && status != 130 && status != 143);
}

void ConnectorRuntime::didExit(int32_t status, bool signaled) {
    if (m_diagnosticLaunch) {
        m_diagnosticLaunch->phase = "exited";
        m_diagnosticLaunch->exitStatus = status;
        m_diagnosticLaunch->signaled = signaled;
    }
    const auto plainExit = [&] {
        m_observingExternalRuntime = false;
        publish(m_message, "直连服务已退出（" + std::to_string(status) + "）；请检查本机运行日志，不会清除绑定或自动重发。");
    };

    if (status == 1 && !signaled) {
        if (m_stateDirectory && m_diagnosticLaunch && m_diagnosticLaunch->logOffset) {
            const auto tail = RuntimeLogSummary::diagnosticTail(
                ConnectorStatusFile::folderPath(*m_stateDirectory) + "/runtime.log", kLogTailMaximum,
                m_diagnosticLaunch->logOffset);
            if (tail && RuntimeLogSummary::diagnosticLogCodes(*tail).contains("EADDRINUSE"))
                return scheduleRecovery(*m_stateDirectory, kPortReason);
        }
        return plainExit();
    }
    if (abnormalExit(status, signaled)) {
        if (m_stateDirectory) return scheduleRecovery(*m_stateDirectory, kAbnormalReason);
    } else if ((!signaled && (status == 130 || status == 143)) || signaled) {
        return plainExit();
    }
    m_observingExternalRuntime = !signaled && status == 73;
    if (m_observingExternalRuntime) {
        publish(m_message, std::string(kLockHeldMessage));
        if (m_stateDirectory) armRecheck(*m_stateDirectory, kLockHolderRecheck);
        return;
    }
    plainExit();
}

void ConnectorRuntime::scheduleRecovery(const std::string& directory, const std::string& reason) {
    const auto now = m_env.monotonicNow();
    if (!m_recoveryWindow || now - *m_recoveryWindow > kRecoveryWindow) {
        m_recoveryWindow = now;
        m_recoveryAttempt = 0;
    }
    if (m_recoveryAttempt > 2) {
        publish(m_message, std::string(kGiveUpMessage));
        return;
    }
    ++m_recoveryAttempt;
    const int seconds = 1 << m_recoveryAttempt;
    publish(m_message, reason + "，" + std::to_string(seconds) + kRecoverySuffix);
    m_restartTask = m_env.delays->after(std::chrono::seconds(seconds), [this, directory] {
        m_restartTask.reset();
        start(directory, false);
    });
}

// ---- status observation ----

void ConnectorRuntime::observe(const std::optional<ConnectorDesktopStatus>& status) {
    if (status && m_stateDirectory) {
        if (const auto runtime = runtimeFolder()) {
            const std::string key = std::to_string(status->pid) + ":" + status->generation;
            if (key != m_lastRuntimeDiagnosticKey) {
                m_lastRuntimeDiagnosticKey = key;
                QtConcurrent::run([host = m_env.scripts, runtime = *runtime, directory = *m_stateDirectory] {
                    return RuntimeScripts::readInstallationDiagnostic(host, runtime, directory, true);
                }).then(this, [this, key](const std::optional<std::string>& answer) {
                    if (m_lastRuntimeDiagnosticKey != key || !answer) return;
                    try {
                        const auto value = json::parseObject(*answer);
                        const auto* code = json::optional(value, "summaryCode");
                        if (code && code->is_string() && code->get<std::string>() == kRiskCode)
                            publish(m_diagnosticNotice, std::optional<std::string>(kRiskNotice));
                    } catch (const json::JsonError&) {
                    }
                });
            }
        }
    }
    if (status && m_child) publish(m_upgradeNotice, std::optional<std::string>());
    if (m_observingExternalRuntime && !status && !m_child && !m_checkingUpgrade && !m_probingLegacy &&
        !m_upgradePoll && !m_upgradeNeedsConfirmation && !m_forceUpgradeNeedsConfirmation && !m_restartTask &&
        m_stateDirectory) {
        m_observingExternalRuntime = false;
        scheduleRecovery(*m_stateDirectory, kStatusLostReason);
    }
}

// ---- the user's answers ----

void ConnectorRuntime::confirmUpgrade() {
    if (!m_upgradeNeedsConfirmation || !m_stateDirectory) return;
    prepareStart(*m_stateDirectory, true, false, std::nullopt);
}

void ConnectorRuntime::forceUpgrade() {
    if (!m_forceUpgradeNeedsConfirmation || !m_stateDirectory) return;
    prepareStart(*m_stateDirectory, true, true, std::nullopt);
}

void ConnectorRuntime::confirmPortCleanup(const std::optional<std::string>& expectedToken) {
    if (m_checkingUpgrade) return;
    if (!m_portConflict || m_portConflict->canClean != true || !expectedToken ||
        m_portConflict->confirmationToken != expectedToken)
        return;
    if (!m_stateDirectory) return;
    const PortConflict confirmation = *m_portConflict;
    prepareStart(*m_stateDirectory, false, false, confirmation);
}

void ConnectorRuntime::confirmPortCleanup(const PortConflict& presented) {
    if (!m_portConflict || *m_portConflict != presented) return;
    confirmPortCleanup(presented.confirmationToken);
}

void ConnectorRuntime::recheckPortConflict() {
    if (m_stateDirectory) start(*m_stateDirectory, false);
}

void ConnectorRuntime::installationPhase(const std::string& phase, const std::optional<std::string>& reason) {
    m_installationDiagnostic = {{"phase", phase}};
    if (reason) m_installationDiagnostic["reasonCode"] = *reason;
}

void ConnectorRuntime::installationFailed(const std::string& stateDirectory, const std::string& reason) {
    m_stateDirectory = stateDirectory;
    m_installationDiagnostic = {{"phase", "failed"}, {"reasonCode", reason}};
    publish(m_message, std::string("应用更新尚未完成，未启动另一套后台。"));
    publish(m_upgradeNotice, std::optional<std::string>("未能自动替换旧应用；原配对、缓存和 QUIB 存档保留。请导出诊断日志。"));
}

QFuture<bool> ConnectorRuntime::isCurrentInstalledRuntime() {
    const auto runtime = runtimeFolder();
    if (!m_stateDirectory || !runtime) return QtFuture::makeReadyFuture(false);
    return QtConcurrent::run([host = m_env.scripts, runtime = *runtime, directory = *m_stateDirectory] {
        return RuntimeScripts::upgradeCheck(host, runtime, directory, false, false, true).action == "reuse";
    });
}

// ---- the legacy service ----

QFuture<void> ConnectorRuntime::migrate(const std::string& stateDirectory) {
    if (!m_needsMigration) return QtFuture::makeReadyFuture();
    const auto runtime = runtimeFolder();
    if (!runtime) return QtFuture::makeReadyFuture();
    publish(m_needsMigration, false);
    publish(m_message, std::string(kMigratingMessage));
    return QtConcurrent::run([runtime = *runtime] { return LegacyService::migrate(runtime); })
        .then(this, [this, stateDirectory](const LegacyService::Outcome& outcome) {
            if (outcome.status != 0) {
                publish(m_message, kMigrationFailedPrefix +
                                       LegacyService::firstCharacters(outcome.output, kMigrationOutputCharacters));
                publish(m_needsMigration, true);
                return;
            }
            publish(m_canRestoreLegacy, true);
            start(stateDirectory, false);
        });
}

QFuture<void> ConnectorRuntime::restoreLegacy() {
    if (m_child || !m_canRestoreLegacy) return QtFuture::makeReadyFuture();
    const auto runtime = runtimeFolder();
    if (!runtime) return QtFuture::makeReadyFuture();
    return QtConcurrent::run([runtime = *runtime] { return LegacyService::restore(runtime); })
        .then(this, [this](int status) {
            if (status != 0) {
                publish(m_message, std::string(kRestoreFailedMessage));
                return;
            }
            publish(m_message, std::string(kRestoredMessage));
            publish(m_canRestoreLegacy, false);
            publish(m_needsMigration, true);
        });
}

}  // namespace vessik
