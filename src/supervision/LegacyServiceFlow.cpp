#include "supervision/LegacyServiceFlow.h"

#include <QPointer>

#include <QCoro/QCoroFuture>

#include "supervision/ConnectorRuntime.h"
#include "supervision/LegacyService.h"
#include "common/Published.h"
#include "supervision/SupervisionLog.h"
#include "platform/background/InBackground.h"

namespace vessik {

namespace {

constexpr const char* kMigratingMessage = "正在正常结束旧服务；不会强制终止或清除状态…";
constexpr const char* kMigrationFailedPrefix = "迁移未完成，未启动第二个 Adapter。请检查本机维护结果：";
constexpr const char* kRestoredMessage = "原服务已恢复，原状态保留；未自动切换手机连接。";
constexpr const char* kRestoreFailedMessage = "未恢复原服务；请检查维护日志，未覆盖任何状态。";
constexpr std::size_t kMigrationOutputCharacters = 240;

}  // namespace

LegacyServiceFlow::LegacyServiceFlow(ConnectorRuntime& supervisor, QObject* parent)
    : QObject(parent), m_supervisor(supervisor) {
    // Passed on at once: the supervisor shows its own message right after.
    connect(&supervisor, &ConnectorRuntime::legacyServiceInCharge, this,
            [this] { publish(*this, m_needsMigration, true); });
}

LegacyServiceFlow::~LegacyServiceFlow() = default;

QFuture<void> LegacyServiceFlow::migrate(const std::string& stateDirectory) {
    if (!m_needsMigration) return QtFuture::makeReadyFuture();
    const auto runtime = m_supervisor.runtimeFolder();
    if (!runtime) {
        qCWarning(lcSupervision) << "no resource folder: the migration cannot run";
        return QtFuture::makeReadyFuture();
    }
    qCInfo(lcSupervision) << "legacy migration confirmed by the user";
    publish(*this, m_needsMigration, false);
    m_supervisor.showMessage(kMigratingMessage);
    QPromise<void> done;
    auto finished = done.future();
    done.start();
    runMigration(*runtime, stateDirectory, std::move(done));
    return finished;
}

// `done` finishes when the step ends, and with its frame even when the flow or the supervisor
// went first.
QCoro::Task<> LegacyServiceFlow::runMigration(std::string runtime, std::string directory, QPromise<void> done) {
    const uint64_t generation = ++m_generation;
    QPointer self(this);
    QPointer supervisor(&m_supervisor);
    auto job = inDetachedThread([runtime] { return LegacyService::migrate(runtime); });
    const LegacyService::Outcome outcome = (co_await job).take();
    if (!self || !supervisor || generation != m_generation) co_return;
    if (outcome.status != 0) {
        m_supervisor.showMessage(kMigrationFailedPrefix +
                                 LegacyService::firstCharacters(outcome.output, kMigrationOutputCharacters));
        publish(*this, m_needsMigration, true);
    } else {
        publish(*this, m_canRestoreLegacy, true);
        m_supervisor.start(directory, false);
    }
    done.finish();
}

QFuture<void> LegacyServiceFlow::restoreLegacy() {
    if (m_supervisor.phase() == ConnectorRuntime::Phase::running || !m_canRestoreLegacy)
        return QtFuture::makeReadyFuture();
    const auto runtime = m_supervisor.runtimeFolder();
    if (!runtime) {
        qCWarning(lcSupervision) << "no resource folder: the restore cannot run";
        return QtFuture::makeReadyFuture();
    }
    qCInfo(lcSupervision) << "legacy restore confirmed by the user";
    QPromise<void> done;
    auto finished = done.future();
    done.start();
    runRestore(*runtime, std::move(done));
    return finished;
}

QCoro::Task<> LegacyServiceFlow::runRestore(std::string runtime, QPromise<void> done) {
    const uint64_t generation = ++m_generation;
    QPointer self(this);
    QPointer supervisor(&m_supervisor);
    auto job = inDetachedThread([runtime] { return LegacyService::restore(runtime); });
    const int status = (co_await job).take();
    if (!self || !supervisor || generation != m_generation) co_return;
    if (status != 0) {
        m_supervisor.showMessage(kRestoreFailedMessage);
    } else {
        m_supervisor.showMessage(kRestoredMessage);
        publish(*this, m_canRestoreLegacy, false);
        publish(*this, m_needsMigration, true);
    }
    done.finish();
}

}  // namespace vessik
