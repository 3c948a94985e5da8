#pragma once

#include <QFrame>
#include <QPointer>

#include "updates/ConnectorUpdater.h"

namespace vessik {

// The settings window's update card for the given updater. A placeholder frame until the
// updater's own card replaces it.
class ConnectorUpdateCard : public QFrame {
    Q_OBJECT

public:
    explicit ConnectorUpdateCard(ConnectorUpdater* updater, QWidget* parent = nullptr);

    ConnectorUpdater* updater() const { return m_updater; }

private:
    QPointer<ConnectorUpdater> m_updater;
};

}  // namespace vessik
