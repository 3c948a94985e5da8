#pragma once

#include <cstdint>
#include <string>

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <QCoro/QCoroTask>

namespace vessik {

class ConnectorRuntime;

// Moving the runtime away from the legacy service and back, on the user's word. Offered once the
// supervisor found the legacy service in charge; a migration that succeeds hands the start back
// to the supervisor, whose status line shows each step.
class LegacyServiceFlow : public QObject {
    Q_OBJECT

public:
    explicit LegacyServiceFlow(ConnectorRuntime& supervisor, QObject* parent = nullptr);
    ~LegacyServiceFlow() override;

    // ---- published state ----
    bool needsMigration() const { return m_needsMigration; }
    bool canRestoreLegacy() const { return m_canRestoreLegacy; }

    // Ends the legacy service normally and starts our own runtime for `stateDirectory`.
    QFuture<void> migrate(const std::string& stateDirectory);
    // Gives the runtime back to the legacy service; never while our own runtime runs.
    QFuture<void> restoreLegacy();

signals:
    // Before and after any published property changes.
    void willChange();
    void changed();

private:
    QCoro::Task<> runMigration(std::string runtime, std::string directory, QPromise<void> done);
    QCoro::Task<> runRestore(std::string runtime, QPromise<void> done);

    ConnectorRuntime& m_supervisor;
    bool m_needsMigration = false;
    bool m_canRestoreLegacy = false;
    // A step that comes back under an older generation than the current one is stale.
    uint64_t m_generation = 0;
};

}  // namespace vessik
