#pragma once

#include <QObject>
#include <QPointer>

// The floating desktop companion's controller as the application and the tray use it. This
// stand-in keeps the enabled switch for the run (no panel to show yet; with inspection on it
// stores nothing) and owns the desktop window id: enabled and started, it holds the model's
// display endpoint, so the companion model polls, registers and takes its lease.
#include <QUuid>

#include "companion/ConnectorQuibModel.h"

namespace vessik {

class ConnectorQuibFloatingController : public QObject {
    Q_OBJECT

public:
    ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection, QObject* parent = nullptr);

    void start();
    void suspend();
    void setEnabled(bool enabled);
    void wake();

    bool started() const { return m_started; }
    bool enabled() const { return m_enabled; }
    bool inspection() const { return m_inspection; }
    ConnectorQuibModel* model() const { return m_model; }

signals:
    void willChange();
    void changed();

private:
    QPointer<ConnectorQuibModel> m_model;
    bool m_inspection;
    QUuid m_window = QUuid::createUuid();
    bool m_started = false;
    bool m_enabled = true;
};

}  // namespace vessik
