/*
 * Supervises one background runtime: decides whether to launch it, watches for its end, retries a
 * limited number of times, or follows a runtime it did not start. A request goes from prepareStart
 * through runCheck and applyCheck to probeThenLaunch and continueLaunch; an exit goes through
 * childEnded and didExit, whose timers lead back to start. m_phase, changed in enter, decides
 * which requests are let in. Slow work runs in detached threads, and its answer is dropped if the
 * object is gone or the matter has been superseded.
 */
#include "supervision/ConnectorRuntime.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include "common/StrictJson.h"
#include "common/Sysexits.h"
#include "platform/bundle/MainBundle.h"
#include "supervision/ConnectorStatusFile.h"
#include "platform/background/DetachedChild.h"
#include "supervision/FolderWriteFailure.h"
#include "common/Published.h"
#include "supervision/RuntimeLaunch.h"
#include "supervision/RuntimeLogSummary.h"
#include "supervision/SupervisionLog.h"
#include "platform/background/InBackground.h"

namespace vessik {

namespace {

constexpr const char* kInspectionMessage = "只读界面检查，不启动服务。";
constexpr const char* kCheckingNotice = "正在核验已有后台与更新状态…";
constexpr const char* kLegacyLoadedMessage =
    "现役 Connector 仍由旧服务管理。请先安全结束其任务并迁移服务；本应用不会启动第二个 Adapter。";
constexpr const char* kStateUnsafeMessage = "本机状态路径不安全，未启动。";
constexpr const char* kPeerFolderUnsafeMessage = "本机状态目录权限不安全，未启动。";
constexpr const char* kLogUnsafeMessage = "运行日志权限不安全，未启动。";
constexpr const char* kLaunchingMessage = "正在启动直连与加密中继服务…";
constexpr const char* kLaunchFailedPrefix = "直连服务启动失败：";
constexpr const char* kLegacyProbeTimedOutMessage = "直连服务启动失败：旧服务状态查询超时";
constexpr const char* kPortReason = "连接端口被占用，正在识别占用者";
constexpr const char* kAbnormalReason = "直连服务异常退出";
constexpr const char* kStatusLostReason = "直连服务状态暂时无法验证";
constexpr const char* kLockHeldMessage = "已有后台持锁，正在核验其状态；不会反复启动第二个后台。";
constexpr const char* kGiveUpMessage = "直连服务暂无法稳定恢复，已停止自动尝试；请检查运行日志。配对和缓存未改变。";
constexpr const char* kRecoverySuffix = " 秒后恢复；配对和缓存保留，不会重发正文。";
constexpr const char* kRiskCode = "INSTALLER_RUNTIME_DIRECTORY_REPLACED";

// The runtime's own exit statuses that the supervisor tells apart.
constexpr int kExitRuntimeFailed = 1;   // an ordinary failure; a taken port among them
constexpr int kExitInspectorPort = 12;  // node: the inspector's port was invalid or taken
constexpr int kExitBySignalBase = 128;  // solotoken relays a child's signal as 128 + the signal
// Linux numbers its real-time signals above 31, so relayed statuses from 129 to 159 are read as
// signals.
constexpr int kLastPlainSignal = 31;

// Names for the log only. Without a default case, the compiler can point out a phase that was
// added but not named.
const char* phaseName(ConnectorRuntime::Phase phase) {
    using Phase = ConnectorRuntime::Phase;
    switch (phase) {
    case Phase::idle: return "idle";
    case Phase::checking: return "checking";
    case Phase::probingLegacy: return "probing the legacy service";
    case Phase::running: return "running";
    case Phase::restartPending: return "restart pending";
    case Phase::recheckPending: return "recheck pending";
    case Phase::awaitingConfirmation: return "awaiting confirmation";
    case Phase::following: return "following another runtime";
    }
    return "?";
}

}  // namespace

ConnectorRuntime::Environment ConnectorRuntime::standardEnvironment() {
    Environment environment;
    const auto bundle = MainBundle::current();
    // Looked up anew at each call, while the version passed to the scripts below is read once.
    environment.resourceFolder = [] {
        const auto current = MainBundle::current();
        return current ? current->resourceFolder() : std::nullopt;
    };
    environment.scripts = RuntimeScripts::Host::current(bundle ? bundle->infoString("CFBundleVersion") : std::nullopt);
    // The wall clock stamps launches for diagnostics. The recovery window uses the monotonic
    // clock, so setting the system time neither stretches nor shortens it.
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    environment.delays = DelayedTasks::eventLoopTimers();
    return environment;
}

ConnectorRuntime::ConnectorRuntime(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)) {}

// The runtime keeps running; the child watch leaves it to a reaper, so no zombie is left.
ConnectorRuntime::~ConnectorRuntime() = default;

// Code that arms a timer enters the phase first and stores the task afterwards; in the opposite
// order, coming from another phase, it would still work only by luck of which task is kept. No
// change signal is emitted for the phase itself.
void ConnectorRuntime::enter(Phase phase) {
    if (phase != m_phase) qCDebug(lcSupervision) << "phase:" << phaseName(m_phase) << "->" << phaseName(phase);
    m_phase = phase;
    // A pending restart or re-check belongs to its phase and goes with it.
    if (phase != Phase::restartPending) m_restartTask.reset();
    if (phase != Phase::recheckPending) m_upgradePoll.reset();
}

bool ConnectorRuntime::observingExternalRuntime() const {
    return m_phase == Phase::following || m_phase == Phase::recheckPending || m_phase == Phase::awaitingConfirmation;
}

std::optional<pid_t> ConnectorRuntime::childPid() const {
    if (!m_child) return std::nullopt;
    return m_child->pid();
}

// Builds the path without looking at the disk; nullopt means only that the resource folder is
// unknown.
std::optional<std::string> ConnectorRuntime::runtimeFolder() const {
    const auto resources = m_env.resourceFolder ? m_env.resourceFolder() : std::nullopt;
    if (!resources) return std::nullopt;
    return *resources + "/runtime";
}

void ConnectorRuntime::showMessage(std::string message) { publish(*this, m_message, std::move(message)); }

// ---- start requests ----

void ConnectorRuntime::start(const std::string& stateDirectory, bool inspection) {
    // Kept for an inspection too, since the later entry points take their directory from this
    // member.
    m_stateDirectory = stateDirectory;
    if (inspection) {
        publish(*this, m_message, std::string(kInspectionMessage));
        return;
    }
    prepareStart(stateDirectory, false, false, std::nullopt);
}

// Start requests, expired timers and the user's answers all meet here. A request passes when the
// phase is idle or when the supervisor is merely waiting on or following another runtime. The
// confirmations hold for this one check and are not stored, so a later automatic start begins
// without them.
void ConnectorRuntime::prepareStart(const std::string& stateDirectory, bool confirmedTerminalIdle, bool confirmedForce,
                                    const std::optional<PortConflict>& portConfirmation) {
    m_stateDirectory = stateDirectory;
    switch (m_phase) {
    case Phase::running:
    case Phase::restartPending:
    case Phase::checking:
    case Phase::probingLegacy:
        // Dropped, not queued: what runs now ends in its own decision.
        qCDebug(lcSupervision) << "start request dropped while" << phaseName(m_phase);
        return;
    case Phase::idle:
    case Phase::recheckPending:
    case Phase::awaitingConfirmation:
    case Phase::following: break;
    }
    enter(Phase::checking);
    // Lowering both questions at once makes a second click on the same prompt do nothing, because
    // confirmUpgrade and forceUpgrade test these flags first.
    publish(*this, m_upgradeNeedsConfirmation, false);
    publish(*this, m_forceUpgradeNeedsConfirmation, false);
    publish(*this, m_cleaningPort, portConfirmation.has_value());
    publish(*this, m_upgradeNotice, std::optional<std::string>(kCheckingNotice));

    const auto runtime = runtimeFolder();
    if (!runtime) {
        qCWarning(lcSupervision) << "no resource folder: the start check cannot run";
        enter(Phase::idle);
        return;
    }
    qCInfo(lcSupervision) << "start check" << (confirmedTerminalIdle ? "(idle terminal confirmed)" : "")
                          << (confirmedForce ? "(forced end confirmed)" : "")
                          << (portConfirmation ? "(port clean-up confirmed)" : "");
    runCheck(*runtime, stateDirectory, confirmedTerminalIdle, confirmedForce, portConfirmation);
}

// The strings are taken by value because the coroutine outlives the call: references to the
// caller's arguments could dangle after the first wait.
QCoro::Task<> ConnectorRuntime::runCheck(std::string runtime, std::string directory, bool confirmedTerminalIdle,
                                         bool confirmedForce, std::optional<PortConflict> portConfirmation) {
    // The number taken here is compared after the wait. If another check has raised the counter by
    // then, this answer no longer describes the present state and is thrown away.
    const uint64_t generation = ++m_checkGeneration;
    QPointer self(this);
    // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto job = inDetachedThread([host = m_env.scripts, runtime, directory, confirmedTerminalIdle, confirmedForce,
                                 portConfirmation] {
        return UpgradeDecision::run(host, runtime, directory, confirmedTerminalIdle, confirmedForce, portConfirmation);
    });
    const UpgradeDecision::Check check = (co_await job).take();
    if (!self || generation != m_checkGeneration) co_return;  // gone, or a newer check owns the state
    applyCheck(directory, check);
}

// Applies a verdict in three steps: decide works on a copy of the state, the results are
// published, and only then does the phase move or a launch begin. Listeners have thus been given
// the new notices before anything further happens.
void ConnectorRuntime::applyCheck(const std::string& directory, const UpgradeDecision::Check& check) {
    publish(*this, m_cleaningPort, false);

    // The values are matched by position, so their order must follow the fields of
    // UpgradeDecision::State.
    UpgradeDecision::State state{
        m_message,      m_upgradeNotice,       m_upgradeNeedsConfirmation, m_forceUpgradeNeedsConfirmation,
        m_portConflict, m_lastPortPromptToken, observingExternalRuntime(), false};
    const auto next = UpgradeDecision::decide(state, check);
    qCInfo(lcSupervision).noquote() << "check verdict:" << QString::fromStdString(check.verdict.action)
                                    << QString::fromStdString(check.verdict.reason.value_or(""))
                                    << QString::fromStdString(check.verdict.probeReason.value_or(""));
    if (state.portConflict)
        qCInfo(lcSupervision).noquote() << "port finding:" << QString::fromStdString(state.portConflict->state)
                                        << state.portConflict->owners.size() << "owner(s), can clean"
                                        << state.portConflict->canClean.value_or(false)
                                        << QString::fromStdString(state.portConflict->reason.value_or(""));
    m_lastPortPromptToken = state.lastPortPromptToken;
    publish(*this, m_portConflict, std::move(state.portConflict));
    publish(*this, m_upgradeNeedsConfirmation, state.upgradeNeedsConfirmation);
    publish(*this, m_forceUpgradeNeedsConfirmation, state.forceUpgradeNeedsConfirmation);
    publish(*this, m_upgradeNotice, std::move(state.upgradeNotice));
    publish(*this, m_message, std::move(state.message));
    // A new UUID makes each request a distinct value, so a repeated prompt for the same conflict
    // can be told from the one before.
    if (state.portDialogRequested) publish(*this, m_portConflictPrompt, std::optional<QUuid>(QUuid::createUuid()));

    switch (next) {
    case UpgradeDecision::Next::launch:
        enter(Phase::idle);
        launchPrepared(directory);
        break;
    case UpgradeDecision::Next::recheck: armRecheck(directory, kUpgradeRecheck); break;
    case UpgradeDecision::Next::observe:
        // Reads the flags published just above. An open question takes precedence over following,
        // even if another runtime is being observed.
        if (m_upgradeNeedsConfirmation || m_forceUpgradeNeedsConfirmation) enter(Phase::awaitingConfirmation);
        else enter(state.observingExternalRuntime ? Phase::following : Phase::idle);
        break;
    }
}

// Looks again after the delay through an ordinary start, without any confirmation. Whatever the
// user agreed to earlier does not carry over to the new check.
void ConnectorRuntime::armRecheck(const std::string& directory, std::chrono::milliseconds delay) {
    enter(Phase::recheckPending);
    m_upgradePoll = m_env.delays->after(delay, [this, directory] {
        m_upgradePoll.reset();
        enter(Phase::idle);
        start(directory, false);
    });
}

// ---- launch ----

void ConnectorRuntime::launchPrepared(const std::string& stateDirectory) {
    // With a probe under way, a child running or a restart armed, a second launch is ignored here.
    if (m_phase == Phase::running || m_phase == Phase::restartPending || m_phase == Phase::probingLegacy) return;
    m_stateDirectory = stateDirectory;
    // The service manager may take its time; the window stays responsive meanwhile.
    enter(Phase::probingLegacy);
    probeThenLaunch(stateDirectory);
}

// Asks the service manager about the legacy service in a detached thread, with copies of the
// command and the timeout. The launch goes on only if no newer one has begun and the phase is
// still the one set before the probe.
QCoro::Task<> ConnectorRuntime::probeThenLaunch(std::string directory) {
    const uint64_t generation = ++m_launchGeneration;
    QPointer self(this);
    auto probing = inDetachedThread([systemctl = m_env.systemctl, timeout = m_env.legacyProbeTimeout] {
        return LegacyService::probe(systemctl, timeout);
    });
    const LegacyService::ProbeResult probe = (co_await probing).take();
    if (!self || generation != m_launchGeneration || m_phase != Phase::probingLegacy) co_return;
    // Back to idle before the outcome is known: the refusals in continueLaunch simply return, and
    // the phase becomes running only after a successful spawn.
    enter(Phase::idle);
    continueLaunch(directory, probe);
}

void ConnectorRuntime::launchFailed(int error, const char* cause) {
    launchFailed(error, cause, kLaunchFailedPrefix + std::string(std::strerror(error)));
}

// Records and reports a failure described by an errno value. It neither changes the phase nor
// schedules a retry, so a later attempt needs a new start request.
void ConnectorRuntime::launchFailed(int error, const char* cause, const std::string& message) {
    qCWarning(lcSupervision) << "launch failed at" << cause << ":" << std::strerror(error);
    if (m_diagnosticLaunch) {
        m_diagnosticLaunch->phase = "spawn_failed";
        m_diagnosticLaunch->spawnError = error;
    }
    publish(*this, m_message, message);
}

// Runs the last steps in order: the legacy service must not be loaded, the folders and log must be
// prepared, then the process is spawned and watched. The first obstacle ends the attempt with its
// own message.
void ConnectorRuntime::continueLaunch(const std::string& directory, LegacyService::ProbeResult probe) {
    switch (probe.probe) {
    case LegacyService::Probe::failed: return launchFailed(probe.error, "legacy probe");
    case LegacyService::Probe::timedOut: return launchFailed(probe.error, "legacy probe", kLegacyProbeTimedOutMessage);
    case LegacyService::Probe::loaded:
        qCInfo(lcSupervision) << "the legacy service is in charge; no runtime is launched";
        emit legacyServiceInCharge();
        publish(*this, m_message, std::string(kLegacyLoadedMessage));
        return;
    case LegacyService::Probe::notLoaded: break;
    }

    const auto runtime = runtimeFolder();
    if (!runtime) return launchFailed(ENOENT, "resource folder");

    // An environment set for the scripts takes precedence over that of this process, so the
    // runtime and the scripts start from the same variables.
    const auto base = m_env.scripts.environment ? *m_env.scripts.environment : RuntimeLaunch::processEnvironment();
    auto prepared = RuntimeLaunch::prepare(*runtime, directory, base);
    if (!prepared) {
        const auto& problem = prepared.error();
        using Kind = RuntimeLaunch::Problem::Kind;
        // A failure that names a folder is reported with that folder. The diagnostic record gets a
        // fixed label, "state" or "peer-direct-v1", instead of the full path.
        if (problem.kind == Kind::failed && !problem.folder.empty()) {
            // Which folder takes no data and why: a full disk is no permission problem.
            m_stateFolders =
                DiagnosticReport::StateFolders{problem.folder == directory ? "state" : "peer-direct-v1", problem.error};
            return launchFailed(problem.error, problem.step,
                                FolderWriteFailure::stateNotWritable(problem.folder, problem.error));
        }
        if (problem.kind == Kind::failed) return launchFailed(problem.error, problem.step);
        qCWarning(lcSupervision) << "launch refused:" << problem.step << "is not private";
        // Kind::failed has returned above in either form; its label here just keeps the switch
        // complete.
        switch (problem.kind) {
        case Kind::stateUnsafe: return publish(*this, m_message, std::string(kStateUnsafeMessage));
        case Kind::peerFolderUnsafe: return publish(*this, m_message, std::string(kPeerFolderUnsafeMessage));
        case Kind::logUnsafe:
        case Kind::failed: return publish(*this, m_message, std::string(kLogUnsafeMessage));
        }
    }
    RuntimeLaunch launch = std::move(prepared).value();
    // Preparation succeeded, so a folder problem recorded by an earlier attempt no longer applies.
    m_stateFolders = DiagnosticReport::StateFolders{};
    const auto startedAt = m_env.now();
    // Created before the spawn so that a failed spawn has a record to write into. The start time
    // is in milliseconds with a fraction: 1,234,567 microseconds become 1234.567. The log offset
    // marks where this run's output begins, which didExit relies on.
    m_diagnosticLaunch = DiagnosticLaunch{
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(startedAt.time_since_epoch()).count()) /
            1000.0,
        launch.logOffset,
        "spawn",
        std::nullopt,
        std::nullopt,
        std::nullopt};

    const auto spawned = spawnDetached(launch.request);
    if (!spawned) return launchFailed(spawned.error(), "solotoken spawn");
    const pid_t pid = *spawned;
    qCInfo(lcSupervision) << "runtime launched under solotoken, pid" << pid << "log offset" << launch.logOffset;

    m_child = std::make_unique<DetachedChild>(pid);
    // Handled later: the watch that noticed is about to be dropped.
    connect(m_child.get(), &DetachedChild::ended, this, [this, pid] {
        // The ending is read now, while the watch still exists; the queued call then carries it
        // together with the pid.
        const auto ending = m_child && m_child->pid() == pid ? m_child->ending() : std::nullopt;
        QMetaObject::invokeMethod(this, [this, pid, ending] { childEnded(pid, ending); }, Qt::QueuedConnection);
    });
    enter(Phase::running);
    m_diagnosticLaunch->phase = "running";

    // The descriptor is released from its owner first, so that it is not closed twice and an error
    // from close can be seen.
    if (::close(launch.log.release()) != 0) return launchFailed(errno, "close runtime log");
    publish(*this, m_message, std::string(kLaunchingMessage));
}

// ---- exits ----

void ConnectorRuntime::childEnded(pid_t pid, std::optional<DetachedChild::Ending> ending) {
    // The call was queued, so the child it speaks of may have been replaced. An ending for another
    // pid is ignored.
    if (!m_child || m_child->pid() != pid) return;
    m_child.reset();
    enter(Phase::idle);
    if (!ending) {
        // Collected elsewhere: how it ended is unknown, so it is no restart case.
        qCWarning(lcSupervision) << "runtime pid" << pid << "ended; its status was collected elsewhere";
        // The pair -1 and false matches none of the special cases in didExit and ends there as a
        // plain exit, with no restart.
        return didExit(-1, false);
    }
    qCInfo(lcSupervision) << "runtime pid" << pid << "ended:" << (ending->signaled ? "signal" : "status")
                          << ending->status;
    didExit(ending->status, ending->signaled);
}

// Tells a crash from a requested stop. Status 139 gives 139 - 128 = 11, SIGSEGV, so true; 143
// gives 15, SIGTERM, so false. Status 1 gives -127, which is no signal, so false. When signaled is
// set, status is the signal number itself.
bool ConnectorRuntime::abnormalExit(int32_t status, bool signaled) {
    if (signaled) return status != SIGINT && status != SIGTERM;
    if (status == kExitInspectorPort) return true;
    const int signal = status - kExitBySignalBase;
    return signal >= 1 && signal <= kLastPlainSignal && signal != SIGINT && signal != SIGTERM;
}

// Sorts an ending into one of three outcomes: a delayed restart for a taken port or a crash, a
// re-check when another process holds the lock, or a plain exit that just leaves a message.
void ConnectorRuntime::didExit(int32_t status, bool signaled) {
    if (m_diagnosticLaunch) {
        m_diagnosticLaunch->phase = "exited";
        m_diagnosticLaunch->exitStatus = status;
        m_diagnosticLaunch->signaled = signaled;
    }
    const auto plainExit = [&] {
        enter(Phase::idle);
        publish(*this, m_message,
                "直连服务已退出（" + std::to_string(status) + "）；请检查本机运行日志，不会清除绑定或自动重发。");
    };

    if (status == kExitRuntimeFailed && !signaled) {
        // Status 1 alone does not say what failed, so the log is consulted. Reading from this
        // launch's offset keeps an EADDRINUSE of an earlier run from being taken for this one.
        if (m_stateDirectory && m_diagnosticLaunch && m_diagnosticLaunch->logOffset) {
            const auto tail =
                RuntimeLogSummary::diagnosticTail(ConnectorStatusFile::folderPath(*m_stateDirectory) + "/runtime.log",
                                                  kLogTailMaximum, m_diagnosticLaunch->logOffset);
            if (!tail) qCWarning(lcSupervision) << "runtime log unreadable after exit; no port finding from it";
            if (tail && RuntimeLogSummary::diagnosticLogCodes(*tail).contains("EADDRINUSE"))
                return scheduleRecovery(*m_stateDirectory, kPortReason);
        }
        return plainExit();
    }
    // An interrupt or termination counts the same whether it hit the watched process directly or
    // was relayed as 130 or 143. Both are treated as a requested stop and bring no restart.
    const bool bySignal = signaled || status == kExitBySignalBase + SIGINT || status == kExitBySignalBase + SIGTERM;
    if (abnormalExit(status, signaled)) {
        if (m_stateDirectory) return scheduleRecovery(*m_stateDirectory, kAbnormalReason);
    } else if (bySignal) {
        return plainExit();
    }
    // The signaled test keeps a signal number from being mistaken for this exit status.
    if (!signaled && status == kExitCantCreat) {
        // solotoken found the lock held: another runtime serves this state directory.
        qCInfo(lcSupervision) << "runtime lock held by another process; following it";
        publish(*this, m_message, std::string(kLockHeldMessage));
        // Looking again later lets this supervisor notice when the lock holder has gone. Without a
        // state directory there is nothing to check, so it only follows.
        if (m_stateDirectory) armRecheck(*m_stateDirectory, kLockHolderRecheck);
        else enter(Phase::following);
        return;
    }
    plainExit();
}

// Allows three restarts per window, after 2, 4 and 8 seconds (1 shifted left by the attempt
// number); a fourth request gives up. The window opens with the first failure and does not move
// with later ones. A failure more than kRecoveryWindow after that opens a new window and counts
// from zero again.
void ConnectorRuntime::scheduleRecovery(const std::string& directory, const std::string& reason) {
    const auto now = m_env.monotonicNow();
    if (!m_recoveryWindow || now - *m_recoveryWindow > kRecoveryWindow) {
        m_recoveryWindow = now;
        m_recoveryAttempt = 0;
    }
    if (m_recoveryAttempt > 2) {
        qCWarning(lcSupervision).noquote() << "no further recovery in this window:" << QString::fromStdString(reason);
        if (m_phase != Phase::restartPending) enter(Phase::idle);  // a restart already armed still runs
        publish(*this, m_message, std::string(kGiveUpMessage));
        return;
    }
    ++m_recoveryAttempt;
    const int seconds = 1 << m_recoveryAttempt;
    qCInfo(lcSupervision).noquote() << "recovery" << m_recoveryAttempt << "in" << seconds
                                    << "s:" << QString::fromStdString(reason);
    publish(*this, m_message, reason + "，" + std::to_string(seconds) + kRecoverySuffix);
    enter(Phase::restartPending);
    // The restart goes through start and therefore the whole check, because another runtime may
    // have taken over during the delay.
    m_restartTask = m_env.delays->after(std::chrono::seconds(seconds), [this, directory] {
        m_restartTask.reset();
        enter(Phase::idle);
        start(directory, false);
    });
}

// ---- status observation ----

void ConnectorRuntime::observe(const std::optional<ConnectorDesktopStatus>& status) {
    // The pid and generation together name one runtime instance. The key is stored before the
    // check begins, so polls repeating the same instance do not start it again, even if the check
    // gave no answer.
    if (status && m_stateDirectory) {
        if (const auto runtime = runtimeFolder()) {
            std::string key = std::to_string(status->pid) + ":" + status->generation;
            if (key != m_lastRuntimeDiagnosticKey) {
                m_lastRuntimeDiagnosticKey = key;
                checkInstallationRisk(*runtime, *m_stateDirectory, std::move(key));
            }
        }
    }
    // A status during our own run settles the question, so the notice left from the start check
    // can go.
    if (status && m_phase == Phase::running) publish(*this, m_upgradeNotice, std::optional<std::string>());
    // A missing status matters only while following: the end of our own child is reported by its
    // watch instead.
    if (!status && m_phase == Phase::following && m_stateDirectory) {
        qCInfo(lcSupervision) << "the followed runtime's status is gone";
        scheduleRecovery(*m_stateDirectory, kStatusLostReason);
    }
}

// Asks the installation diagnostic about one runtime instance and raises installationRiskFound for
// a single summary code. Other codes pass without effect.
QCoro::Task<> ConnectorRuntime::checkInstallationRisk(std::string runtime, std::string directory, std::string key) {
    QPointer self(this);
    auto job = inDetachedThread([host = m_env.scripts, runtime, directory] {
        return RuntimeScripts::readInstallationDiagnostic(host, runtime, directory, true);
    });
    const std::optional<std::string> answer = (co_await job).take();
    // The runtime instance is the generation: a newer instance asks again on its own.
    if (!self || m_lastRuntimeDiagnosticKey != key) co_return;
    if (!answer) {
        qCWarning(lcSupervision) << "installation diagnostic gave no answer";
        co_return;
    }
    // A malformed answer is logged and dropped; it does not affect the supervision. A summaryCode
    // that is not a string is passed over in the same way, but without a log line.
    try {
        const auto value = json::parseObject(*answer);
        const auto* code = json::optional(value, "summaryCode");
        if (code && code->is_string() && code->get<std::string>() == kRiskCode) {
            qCWarning(lcSupervision) << "installation diagnostic:" << kRiskCode;
            emit installationRiskFound();
        }
    } catch (const json::JsonError& error) {
        qCWarning(lcSupervision) << "installation diagnostic answer refused:" << error.what();
    }
}

// ---- the user's answers ----

void ConnectorRuntime::confirmUpgrade() {
    // The answer counts only while the question is open; a late or repeated one is ignored.
    if (!m_upgradeNeedsConfirmation || !m_stateDirectory) return;
    qCInfo(lcSupervision) << "upgrade confirmed by the user";
    prepareStart(*m_stateDirectory, true, false, std::nullopt);
}

void ConnectorRuntime::forceUpgrade() {
    if (!m_forceUpgradeNeedsConfirmation || !m_stateDirectory) return;
    qCInfo(lcSupervision) << "forced upgrade confirmed by the user";
    // A forced upgrade passes the idle confirmation as well, so the check does not have to ask for
    // that one separately.
    prepareStart(*m_stateDirectory, true, true, std::nullopt);
}

void ConnectorRuntime::confirmPortCleanup(const std::optional<std::string>& expectedToken) {
    if (m_phase == Phase::checking) return;
    // An unset canClean refuses just like false. The token must be present, because two missing
    // tokens would otherwise compare equal.
    if (!m_portConflict || m_portConflict->canClean != true || !expectedToken ||
        m_portConflict->confirmationToken != expectedToken) {
        qCInfo(lcSupervision) << "port clean-up answer does not match the current finding; ignored";
        return;
    }
    if (!m_stateDirectory) return;
    // The whole finding goes into the check, not just its token, so the clean-up is tied to the
    // conflict the user was shown.
    const PortConflict confirmation = *m_portConflict;
    prepareStart(*m_stateDirectory, false, false, confirmation);
}

void ConnectorRuntime::confirmPortCleanup(const PortConflict& presented) {
    // Compares every part of the finding that its equality covers, then leaves the remaining tests
    // to the overload that takes a token.
    if (!m_portConflict || *m_portConflict != presented) {
        qCInfo(lcSupervision) << "port clean-up answered for a finding that changed since; ignored";
        return;
    }
    confirmPortCleanup(presented.confirmationToken);
}

void ConnectorRuntime::recheckPortConflict() {
    if (m_stateDirectory) start(*m_stateDirectory, false);
}

void ConnectorRuntime::installationPhase(const std::string& phase, const std::optional<std::string>& reason) {
    // Assigning a new value discards the old entries, so a reasonCode from an earlier phase does
    // not linger.
    m_installationDiagnostic = {{"phase", phase}};
    if (reason) m_installationDiagnostic["reasonCode"] = *reason;
}

// Records the failure and tells the user about it, but starts nothing and leaves the phase as it
// is.
void ConnectorRuntime::installationFailed(const std::string& stateDirectory, const std::string& reason) {
    qCWarning(lcSupervision).noquote() << "installation failed:" << QString::fromStdString(reason);
    m_stateDirectory = stateDirectory;
    m_installationDiagnostic = {{"phase", "failed"}, {"reasonCode", reason}};
    publish(*this, m_message, std::string("应用更新尚未完成，未启动另一套后台。"));
    publish(*this, m_upgradeNotice,
            std::optional<std::string>("未能自动替换旧应用；原配对、缓存和 QUIB 存档保留。请导出诊断日志。"));
}

namespace {

// Touches nothing of the supervisor, which may be gone by the time the probe answers.
QCoro::Task<> answerWhetherReused(RuntimeScripts::Host host, std::string runtime, std::string directory,
                                  QPromise<bool> answer) {
    auto probe =
        inDetachedThread([host = std::move(host), runtime = std::move(runtime), directory = std::move(directory)] {
            return RuntimeScripts::upgradeCheck(host, runtime, directory, false, false, true).action == "reuse";
        });
    // An exception is handed to whoever holds the future instead of being lost in this coroutine.
    // finish follows in both cases, so the waiter is released.
    try {
        answer.addResult((co_await std::move(probe)).take());
    } catch (...) {
        answer.setException(std::current_exception());
    }
    answer.finish();
}

}  // namespace

// Answers false at once when no state directory or resource folder is known. Otherwise the check
// runs with copies of its inputs, and the future completes even if this object is destroyed first.
QFuture<bool> ConnectorRuntime::isCurrentInstalledRuntime() {
    const auto runtime = runtimeFolder();
    if (!m_stateDirectory || !runtime) return QtFuture::makeReadyFuture(false);
    QPromise<bool> answer;
    auto answered = answer.future();
    answer.start();
    answerWhetherReused(m_env.scripts, *runtime, *m_stateDirectory, std::move(answer));
    return answered;
}

}  // namespace vessik
