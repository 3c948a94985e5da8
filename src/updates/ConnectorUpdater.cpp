/*
 * Runs the update cycle as a chain of single steps: check(), download() and install() pass through
 * run(), which marks the updater busy and starts work(). That coroutine runs the script on a
 * detached thread, returns to the event loop and hands the answer to apply(), which publishes the
 * new state and may start the next step, schedule a retry or open the installer. busy() keeps
 * steps from overlapping, and start() must come first, since the entry points refuse while
 * inactive. Members are touched on the main thread only; the background lambdas carry copies.
 */
#include "updates/ConnectorUpdater.h"

#include <charconv>
#include <filesystem>

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include "common/Published.h"
#include "platform/background/DetachedChild.h"
#include "platform/background/InBackground.h"
#include "platform/bundle/MainBundle.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DockTile.h"
#include "updates/UpdatePackageInstaller.h"
#include "updates/UpdateScriptRunner.h"
#include "updates/UpdatesLog.h"

namespace vessik {

namespace {

// Records use the wall clock, which can jump when the system time is set, while wake-ups come from
// event loop timers and are measured as delays.
class SystemClock : public UpdaterClock {
public:
    double nowMs() const override { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()); }
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> wake) override {
        return m_timers->after(delay, std::move(wake));
    }

private:
    const std::shared_ptr<DelayedTasks> m_timers = DelayedTasks::eventLoopTimers();
};

// "CFBundleVersion" as a decimal 64-bit integer, an optional sign first.
std::optional<int64_t> buildNumber(const std::optional<std::string>& version) {
    if (!version || version->empty()) return std::nullopt;
    std::string_view text = *version;
    // std::from_chars accepts a minus sign but no plus sign, so one plus is removed by hand: "+42"
    // gives 42. A second plus is refused.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12.3" stops at the dot and gives no build number, as does
    // a value beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A path without "." and ".." components and without a trailing separator; links stay.
std::filesystem::path standardised(const std::string& path) {
    auto normal = std::filesystem::path(path).lexically_normal();
    // Normalising keeps a trailing separator, which leaves an empty file name: "/a/b/" becomes
    // "/a/b" here. The root has no name either and must stay as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

bool packageName(std::string_view name) {
    // ^update-[0-9]+-[a-f0-9-]+\.pkg$
    if (!name.starts_with("update-") || !name.ends_with(".pkg")) return false;
    // 7 is the length of "update-" and 11 that length plus ".pkg", so "update-42-ab.pkg" leaves
    // "42-ab". The prefix and the suffix cannot overlap, so the name has at least 11 characters
    // here and the subtraction cannot wrap.
    name = name.substr(7, name.size() - 11);
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    for (char c : name.substr(0, dash))
        if (c < '0' || c > '9') return false;
    const std::string_view rest = name.substr(dash + 1);
    if (rest.empty()) return false;
    for (char c : rest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

// Resumes on a later turn of the event loop, even when what was awaited had already finished.
QCoro::Task<> nextTurn() {
    // The timer lives in the coroutine's frame, so it lasts until the wait is over.
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
}

}  // namespace

UpdaterClock& UpdaterClock::system() {
    static SystemClock clock;
    return clock;
}

ConnectorUpdater::BundleFacts ConnectorUpdater::BundleFacts::main() {
    // Without a bundle the fields stay empty; run() then returns before starting a step, and
    // start() prepares no clean-up.
    BundleFacts facts;
    if (const auto bundle = MainBundle::current()) {
        facts.resourceFolder = bundle->resourceFolder();
        facts.version = bundle->infoString("CFBundleVersion");
        facts.identifier = bundle->infoString("CFBundleIdentifier");
    }
    return facts;
}

namespace {

ConnectorUpdater::Environment withDefaults(UserDefaults& defaults) {
    ConnectorUpdater::Environment environment;
    environment.defaults = &defaults;
    return environment;
}

}  // namespace

ConnectorUpdater::ConnectorUpdater(std::string directory, bool inspection, QObject* parent)
    : ConnectorUpdater(std::move(directory), inspection, Environment{}, parent) {}

ConnectorUpdater::ConnectorUpdater(std::string directory, bool inspection, UserDefaults& defaults, QObject* parent)
    : ConnectorUpdater(std::move(directory), inspection, withDefaults(defaults), parent) {}

// m_defaults and m_clock are references taken from m_env, so m_env must stay declared before them
// in the class. Whatever the caller left empty is filled in below, except deliver and openPackage,
// which are resolved when they are needed.
ConnectorUpdater::ConnectorUpdater(std::string directory, bool inspection, Environment environment, QObject* parent)
    : QObject(parent),
      m_directory(std::move(directory)),
      m_inspection(inspection),
      m_env(std::move(environment)),
      m_defaults(m_env.defaults ? *m_env.defaults : UserDefaults::standard()),
      m_clock(m_env.clock ? *m_env.clock : UpdaterClock::system()) {
    if (!m_env.bundle) m_env.bundle = BundleFacts::main();
    if (!m_env.worker) m_env.worker = &ConnectorUpdater::perform;
    if (!m_env.dockTile) m_env.dockTile = &DockTile::shared();
    if (!m_env.inApp) m_env.inApp = &NotificationCenter::defaultCenter();
    if (!m_env.removeLeftovers) {
        m_env.removeLeftovers = [](const std::string& state, int64_t runningBuild) {
            removeUpdateLeftovers(state, runningBuild);
        };
    }
    // A setting that was never stored counts as on.
    m_automatic = m_defaults.boolean(kAutomaticKey).value_or(true);
    m_autoDownload = m_defaults.boolean(kDownloadKey).value_or(true);
    // Remembered across launches, so a build already announced in an earlier run is not announced
    // again.
    if (const auto notified = m_defaults.value(kNotifiedKey); notified && notified->is_number_integer())
        m_notifiedBuild = notified->get<int64_t>();
}

// Defined here because the header only forward-declares DetachedChild, and destroying the
// unique_ptr to it needs the complete type.
ConnectorUpdater::~ConnectorUpdater() = default;

ConnectorUpdater::Result ConnectorUpdater::perform(const std::string& resources, const std::string& directory,
                                                   int64_t current, const std::string& action,
                                                   std::optional<int64_t> target) {
    return runUpdateScript(UpdateStep{resources, directory, current, action, target});
}

// The parent must equal the update folder exactly, so a package in a subfolder fails, and ".." is
// resolved before the comparison. Neither side touches the disk, so links are not followed and the
// file need not exist.
bool ConnectorUpdater::validPackageLocation(const std::string& path, const std::string& directory) {
    const auto file = standardised(path);
    if (file.parent_path() != standardised(directory + "/" + kUpdateFolder)) return false;
    return packageName(file.filename().native());
}

// Besides publishing the phase, leaves a timestamped record of it in the defaults under
// kFrontendKey.
void ConnectorUpdater::setPhase(const std::string& phase) {
    publishChange(*this, [&] { m_phase = phase; });
    m_defaults.set(kFrontendKey, json::Json{{"state", phase}, {"atMs", m_clock.nowMs()}});
}

// Text for "failed" depends on m_failedAction and m_reason too, so a change to either must be
// published for the card to show the right sentence. A phase without its own line, such as the
// initial "idle", gets the last text.
QString ConnectorUpdater::message() const {
    const auto text = [&]() -> const char* {
        if (m_phase == "checking") return "正在检查 Connector 更新…";
        if (m_phase == "downloading") return "正在后台下载更新，现有连接与任务继续运行。";
        if (m_phase == "verifying") return "正在核验更新签名…";
        if (m_phase == "waiting") return "更新正在后台准备，完成后会提醒你。";
        if (m_phase == "ready") return "更新已下载并通过签名核验，可以安装。";
        if (m_phase == "installer") return "已打开系统安装器；安装完成后会重新打开 Connector。";
        if (m_phase == "available") return "发现 Connector 新版本。";
        if (m_phase == "current") return "Connector 已是最新版本。";
        if (m_phase == "failed") {
            if (m_failedAction == "check")
                return "暂时无法检查更新，当前已安装的 Connector 继续运行；可重试或导出诊断日志。";
            if (m_reason == "UPDATE_INSUFFICIENT_SPACE") return "更新下载所需空间不足，请释放空间后重试。";
            return "更新暂未完成，现有版本继续运行；可重试或导出诊断日志。";
        }
        return "自动检查更新，准备好后提醒你安装。";
    }();
    return QString::fromUtf8(text);
}

// Switching on checks at once instead of waiting for the next poll. Switching off stops neither a
// running step nor the poll timer, which goes on and tests the setting at each wake-up.
void ConnectorUpdater::setAutomatic(bool value) {
    if (value == m_automatic) return;
    publishChange(*this, [&] { m_automatic = value; });
    m_defaults.set(kAutomaticKey, value);
    if (value) check(false);
}

void ConnectorUpdater::setAutoDownload(bool value) {
    if (value == m_autoDownload) return;
    publishChange(*this, [&] { m_autoDownload = value; });
    m_defaults.set(kDownloadKey, value);
    // Catches up on a release that was found while automatic download was off; in other phases
    // there is nothing to fetch yet.
    if (value && m_phase == "available" && m_active && !busy() && m_release) run("download", "downloading");
}

// Works once per object, and an updater made for inspection stays inactive, so its entry points do
// nothing.
void ConnectorUpdater::start() {
    if (m_active || m_inspection) return;
    publishChange(*this, [&] { m_active = true; });
    if (const auto running = buildNumber(m_env.bundle->version)) {
        m_leftovers = [remove = m_env.removeLeftovers, directory = m_directory, build = *running] {
            remove(directory, build);
        };
    }
    // work() runs inside this call up to its first co_await and has by then taken m_leftovers. The
    // test below therefore finds it empty when a step has started.
    if (m_automatic) check(false);
    // A first step takes the clean-up along and runs it ahead of the script, so the two never
    // contend for the step lock; without a step it runs alone.
    if (m_leftovers) startDetachedThread(std::exchange(m_leftovers, {}));
    schedulePoll();
}

void ConnectorUpdater::schedulePoll() {
    // Dropping the handle cancels the wake-up, so the timer cannot call into a destroyed updater.
    m_polling = m_clock.after(kPollInterval, [this] {
        m_polling.reset();  // the timer itself goes once this wake-up is over
        schedulePoll();
        // A wake-up that meets a running step is skipped, not queued; the next chance comes six
        // hours later.
        if (m_automatic && m_active && !busy()) check(false);
    });
}

void ConnectorUpdater::check(bool manual) {
    if (!m_active || busy()) return;
    if (manual && !m_manuallyChecked) publishChange(*this, [&] { m_manuallyChecked = true; });
    run("check", "checking");
}

void ConnectorUpdater::download() {
    if (!m_active || busy() || !m_release) return;
    run("download", "downloading");
}

// Does not open the package directly: it is verified again first, as it may have changed on disk
// since it became ready. m_wantsInstall carries the request to apply(), which opens the installer
// only if that answer is "ready" again.
void ConnectorUpdater::install() {
    if (!m_active || busy() || m_phase != "ready" || !m_release) return;
    m_wantsInstall = true;
    run("verify", "verifying");
}

// The callers check that the updater is active and idle; this only checks that the bundle has a
// resource folder and a readable build number, and otherwise returns with the state unchanged.
void ConnectorUpdater::run(const std::string& action, const std::string& phase) {
    const auto& bundle = *m_env.bundle;
    if (!bundle.resourceFolder) return;
    const auto current = buildNumber(bundle.version);
    if (!current) return;

    // Only a check started by scheduleRetry() continues the count; any other step begins a new
    // wait.
    if (!m_retrying) m_waitingRounds = 0;
    publishChange(*this, [&] {
        m_working = true;
        m_reason.reset();
        m_failedAction.reset();
    });
    setPhase(phase);
    // A step started by the user or the poll replaces a pending retry, which would otherwise start
    // one more check later.
    m_retry.reset();
    const std::optional<int64_t> target = m_release ? std::optional(m_release->build) : std::nullopt;
    (void)work(*bundle.resourceFolder, *current, action, target);
}

// The parameters are taken by value because the coroutine outlives run(), whose arguments are gone
// after the first suspension.
QCoro::Task<> ConnectorUpdater::work(std::string resources, int64_t current, std::string action,
                                     std::optional<int64_t> target) {
    // The updater may be destroyed while the step runs, so no member may be read after a wait
    // until this pointer has been tested.
    QPointer self(this);
    // Steps run on threads that nothing waits for at exit: a download may run up to the script's
    // 20-minute watchdog, and quitting the interface must not wait for it. The script then
    // finishes on its own under its lock; its records tell the next run where it stopped.
    // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto step = inDetachedThread([leftovers = std::exchange(m_leftovers, {}), worker = m_env.worker, resources,
                                  directory = m_directory, current, action, target] {
        if (leftovers) leftovers();
        return worker(resources, directory, current, action, target);
    });
    Result result = (co_await std::move(step)).take();
    co_await nextTurn();  // never applied inside the call that started the step
    if (!self) co_return;
    co_await apply(std::move(action), std::move(result));
}

QCoro::Task<> ConnectorUpdater::apply(std::string action, Result result) {
    publishChange(*this, [&] {
        m_working = false;
        // An answer without a release keeps the known one, so a failed download still has a target
        // for the next try. "current" drops it, even if the answer carried one.
        if (result.release) m_release = result.release;
        if (result.state == "current") m_release.reset();
        m_failedAction = result.state == "failed" ? std::optional(action) : std::nullopt;
    });
    if (result.state == "current") m_env.dockTile->setBadgeLabel(QString());
    // m_failedAction is already set at this point, so message() picks the right failure text as
    // soon as the phase is published.
    setPhase(result.state);
    publishChange(*this, [&] { m_reason = result.reasonCode; });

    if (result.state == "waiting") {
        // The retry is a check, whatever action met the lock. 420 rounds at 3 seconds are 1260
        // seconds, or 21 minutes, just over the script's 20-minute watchdog; the 421st "waiting"
        // in a row gives up.
        if (++m_waitingRounds <= kWaitingRetryLimit) {
            scheduleRetry();
        } else {
            // Another copy's step has held the lock longer than any step may run.
            qCWarning(updatesLog) << "stopped waiting for another update step";
            publishChange(*this, [&] { m_failedAction = action; });
            setPhase("failed");
        }
        co_return;
    }
    m_waitingRounds = 0;
    if (result.reasonCode == "UPDATE_HELPER_UNAVAILABLE") recordUIFailure(*result.reasonCode);
    // With automatic download on, "available" is passed over here, because the download follows at
    // once and the user is told when the package is ready.
    if (result.state == "ready" || (result.state == "available" && !m_autoDownload)) notifyOnce();

    if (action == "verify") {
        // Cleared whatever the outcome, so a failed verification cannot open the installer after
        // some later one.
        const bool wanted = std::exchange(m_wantsInstall, false);
        if (!wanted || result.state != "ready") co_return;
        // The path comes from the script's answer, so its folder and name are checked before the
        // system installer receives it.
        if (result.file && validPackageLocation(*result.file, m_directory)) {
            co_await openInstaller(*result.file, buildNumber(m_env.bundle->version).value_or(0));
        } else {
            setPhase("failed");
            publishChange(*this, [&] { m_reason = "UPDATE_PENDING_INVALID"; });
            recordUIFailure("UPDATE_PENDING_INVALID");
        }
        co_return;
    }
    // m_working is false again by now, so run() can start the next step from here. The state is
    // tested again because listeners of the changes published above may have acted on it.
    if (result.state == "available" && m_autoDownload && m_active && !busy() && m_release)
        run("download", "downloading");
}

QCoro::Task<> ConnectorUpdater::openInstaller(std::string file, int64_t current) {
    QPointer self(this);
    // The verify step has already cleared m_working; this flag keeps busy() true, so no other step
    // starts while the package is being opened.
    publishChange(*this, [&] { m_opening = true; });
    auto open = m_env.openPackage;
    if (!open) {
        open = [directory = m_directory](const std::string& package, int64_t running) -> std::optional<pid_t> {
            InstallerOpening opening;
            opening.stateDirectory = directory;
            opening.runningBuild = running;
            const auto started = openUpdatePackage(package, opening);
            return started ? std::optional(*started) : std::nullopt;
        };
    }
    // The lambda holds copies only, so it can finish after the updater is gone.
    auto opening = inDetachedThread([open, file, current] { return open(file, current); });
    const std::optional<pid_t> started = (co_await std::move(opening)).take();
    co_await nextTurn();
    if (!self) co_return;
    publishChange(*this, [&] { m_opening = false; });
    if (started) {
        // Keeps hold of the started installer by its pid; a later opening replaces the handle.
        m_installer = std::make_unique<DetachedChild>(*started);
        setPhase("installer");
        co_return;
    }
    setPhase("failed");
    publishChange(*this, [&] { m_reason = "UPDATE_INSTALLER_OPEN_FAILED"; });
    recordUIFailure("UPDATE_INSTALLER_OPEN_FAILED");
}

void ConnectorUpdater::scheduleRetry() {
    m_retry = m_clock.after(kRetryDelay, [this] {
        m_retry.reset();
        // Set only around this call, which is enough because run() reads it before check()
        // returns.
        m_retrying = true;
        check(false);
        m_retrying = false;
    });
}

}  // namespace vessik
