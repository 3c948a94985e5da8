#pragma once

#include <QObject>
#include <QPointer>

#include "companion/ConnectorQuibFloatingController.h"
#include "supervision/ConnectorRuntime.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {

// The application delegate: learns the floating companion, the runtime supervisor and the
// updater each time the main window appears, and owns the tray item (none yet).
class ConnectorAppDelegate : public QObject {
    Q_OBJECT

public:
    explicit ConnectorAppDelegate(QObject* parent = nullptr);

    ConnectorQuibFloatingController* floatingQuib() const { return m_floatingQuib; }
    ConnectorRuntime* diagnosticRuntime() const { return m_diagnosticRuntime; }
    ConnectorUpdater* updater() const { return m_updater; }

    void setFloatingQuib(ConnectorQuibFloatingController* controller) { m_floatingQuib = controller; }
    void setDiagnosticRuntime(ConnectorRuntime* runtime) { m_diagnosticRuntime = runtime; }
    void setUpdater(ConnectorUpdater* updater) { m_updater = updater; }

    // Whether a tray item keeps the application reachable once its windows are closed.
    virtual bool hasStatusItem() const { return false; }

private:
    QPointer<ConnectorQuibFloatingController> m_floatingQuib;
    QPointer<ConnectorRuntime> m_diagnosticRuntime;
    QPointer<ConnectorUpdater> m_updater;
};

}  // namespace vessik
