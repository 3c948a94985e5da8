/*
 * Runs one user action as a coroutine: check the installed Codex, read its launch settings, have a
 * running copy quit after a confirmation, then open it again. openCodexWithSharedInput keeps
 * m_openingSharedCodex up for the whole run, requestCodexSharedInput takes the decisions and
 * returns a text, and runSharedCodex shows that text as an alert. The desktop is reached through
 * the functions in Environment. After a wait, a QPointer is tested before a member is touched
 * again, because the object may be gone by then.
 */
#include "supervision/CodexReopening.h"

#include <filesystem>

#include <QPointer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "platform/workspace/WindowClose.h"
#include "platform/workspace/Workspace.h"
#include "supervision/ConnectorRuntime.h"
#include "common/Published.h"
#include "supervision/SupervisionLog.h"
#include "platform/background/InBackground.h"

namespace vessik {

namespace {

constexpr const char* kCodexNotFound = "未找到可核验的 Codex 桌面应用。";
constexpr const char* kCodexNotReady = "Codex 共享输入服务未就绪。请先确认 Connector 能读取共享会话。";
constexpr const char* kCodexUnidentified = "无法确认当前运行的 Codex，请检查桌面 App。";
constexpr const char* kCodexChanged = "Codex 进程已变化。请重新点一次共享输入入口。";
constexpr const char* kCodexQuitRefused = "Codex 未接受正常退出请求。请查看桌面上的提示。";
constexpr const char* kCodexStillRunning = "Codex 尚未退出。请查看桌面上的提示。";
constexpr const char* kCodexReopened = "已请求用共享输入打开 Codex。打开原会话后，手机会重新核验输入端。";
constexpr const char* kCodexReopenFailed = "未能用共享输入打开 Codex。";

}  // namespace

// Leaves confirm and alert empty. Without confirm a running Codex counts as declined, and without
// alert the result is only logged, so a caller that wants either sets it before construction.
CodexReopening::Environment CodexReopening::standardEnvironment() {
    Environment environment;
    environment.find = [] { return SharedCodex::findApplication(SharedCodex::applicationFolders()); };
    environment.verify = [](const std::string& codex) { return SharedCodex::verify(codex, VESSIK_CODEX_TEAM_ID); };
    environment.running = [] { return runningApplications(std::string(SharedCodex::kBundleIdentifier)); };
    environment.askToQuit = [](const RunningApplication& application) {
        // The close button's request to its windows; a Codex without a window we can reach gets
        // the polite signal instead.
        const auto asked = requestWindowClose(application.pid());
        if (asked && *asked > 0) return true;
        return askToQuit(application);
    };
    environment.hasTerminated = [](const RunningApplication& application) { return hasTerminated(application); };
    environment.open = [](const std::string& codex, const SharedCodex::LaunchSettings& settings) {
        // Environment variables are fixed when a process starts, which is why a running copy has
        // to end before these can take effect.
        return Workspace::openApplication(
            codex, {"CODEX_HOME=" + settings.codexHome, "CODEX_APP_SERVER_WS_URL=" + settings.url});
    };
    return environment;
}

CodexReopening::CodexReopening(const ConnectorRuntime& supervisor, Environment environment, QObject* parent)
    : QObject(parent), m_supervisor(supervisor), m_env(std::move(environment)) {}

CodexReopening::~CodexReopening() = default;

// A call during a run gets a finished future at once and starts nothing; it does not wait for the
// run in progress.
QFuture<void> CodexReopening::openCodexWithSharedInput() {
    if (m_openingSharedCodex) return QtFuture::makeReadyFuture();
    publish(*this, m_openingSharedCodex, true);
    QPromise<void> done;
    auto finished = done.future();
    done.start();
    runSharedCodex(std::move(done));
    return finished;
}

// If the object dies during a wait, the unfinished promise is destroyed with the coroutine, and Qt
// then cancels and finishes the future.
QCoro::Task<> CodexReopening::runSharedCodex(QPromise<void> done) {
    QPointer self(this);
    const std::optional<std::string> text = co_await requestCodexSharedInput();
    if (!self) co_return;
    if (text) {
        // The text doubles as the outcome: only kCodexReopened counts as success here.
        qCInfo(lcSupervision) << "codex with shared input:" << (*text == kCodexReopened ? "reopened" : "not reopened");
        if (m_env.alert) {
            auto alert = m_env.alert(*text);
            co_await alert;
            if (!self) co_return;
        }
    }
    // Lowered before the future finishes, so whoever waits on it can start another run
    // immediately.
    publish(*this, m_openingSharedCodex, false);
    done.finish();
}

// Returns the text to show, or nullopt when the restart was not confirmed or the object is gone.
QCoro::Task<std::optional<std::string>> CodexReopening::requestCodexSharedInput() {
    QPointer self(this);
    const Environment& codex = m_env;
    const auto bundle = codex.find ? codex.find() : std::nullopt;
    // Taken now: the supervisor is not asked again after a wait.
    const auto runtime = m_supervisor.runtimeFolder();
    const RuntimeScripts::Host host = m_supervisor.scripts();
    if (!bundle || !runtime || !codex.verify) co_return std::string(kCodexNotFound);

    // The job gets its own copies of the function and the path, so it does not depend on this
    // object.
    auto verifying = inBackground([verify = codex.verify, bundle = *bundle] { return verify(bundle); });
    const bool verified = (co_await verifying).take();
    if (!self) co_return std::nullopt;
    if (!verified) co_return std::string(kCodexNotFound);

    // Read before the user is asked anything: without settings the running Codex stays untouched.
    auto reading = inDetachedThread([host, runtime = *runtime] { return SharedCodex::launchSettings(host, runtime); });
    const std::optional<SharedCodex::LaunchSettings> settings = (co_await reading).take();
    if (!self) co_return std::nullopt;
    if (!settings) co_return std::string(kCodexNotReady);

    const auto running = [&] { return codex.running ? codex.running() : std::vector<RunningApplication>{}; };
    std::vector<RunningApplication> copies = running();
    if (copies.size() > 1) co_return std::string(kCodexUnidentified);
    if (copies.size() == 1) {
        const RunningApplication checked = copies.front();
        std::error_code ignored;
        // canonical resolves symbolic links and gives an empty path on failure. The emptiness test
        // matters because two failures would compare equal.
        const auto resolvedRunning = std::filesystem::canonical(checked.bundle, ignored);
        const auto resolvedVerified = std::filesystem::canonical(*bundle, ignored);
        if (resolvedRunning.empty() || resolvedRunning != resolvedVerified) co_return std::string(kCodexUnidentified);

        bool confirmed = false;
        if (codex.confirm) {
            auto asking = codex.confirm();
            confirmed = co_await asking;
            if (!self) co_return std::nullopt;
        }
        if (!confirmed) co_return std::nullopt;

        // The user may have taken a while, so the list is read again. A pid can be reused, hence
        // the sameLaunch test; if no copy is left, the quit step is skipped.
        copies = running();
        if (copies.size() > 1) co_return std::string(kCodexChanged);
        if (copies.size() == 1) {
            if (copies.front().pid() != checked.pid() || !copies.front().sameLaunch(checked)) {
                co_return std::string(kCodexChanged);
            }
            const bool asked = codex.askToQuit && codex.askToQuit(checked);
            const auto gone = [&] { return !codex.hasTerminated || codex.hasTerminated(checked); };
            // A refused request is no failure if the process has ended anyway.
            if (!asked && !gone()) co_return std::string(kCodexQuitRefused);
            // With the defaults, 30,000 ms at 200 ms a poll gives at most about 150 sleeps,
            // followed by a last look.
            const auto deadline = codex.monotonicNow() + codex.quitDeadline;
            while (!gone() && codex.monotonicNow() < deadline) {
                co_await QCoro::sleepFor(codex.quitPoll);
                if (!self) co_return std::nullopt;
            }
            if (!gone()) co_return std::string(kCodexStillRunning);
        }
    }
    // Also reached when no copy ran at the start. One that appeared meanwhile was not checked or
    // confirmed, so it is left alone.
    if (!running().empty()) co_return std::string(kCodexChanged);
    if (!codex.open || !codex.open(*bundle, *settings)) co_return std::string(kCodexReopenFailed);
    co_return std::string(kCodexReopened);
}

}  // namespace vessik
