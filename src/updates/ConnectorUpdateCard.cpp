#include "updates/ConnectorUpdateCard.h"

#include "updates/ConnectorUpdater.h"

namespace vessik {

ConnectorUpdateCard::ConnectorUpdateCard(ConnectorUpdater* updater, QWidget* parent)
    : QFrame(parent), m_updater(updater) {
    setObjectName("settings.updateCard");
}

}  // namespace vessik
