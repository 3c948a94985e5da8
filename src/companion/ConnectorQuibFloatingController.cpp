#include "companion/ConnectorQuibFloatingController.h"

#include "companion/ConnectorQuibModel.h"

namespace vessik {

ConnectorQuibFloatingController::ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection,
                                                                 QObject* parent)
    : QObject(parent), m_model(model), m_inspection(inspection) {}

void ConnectorQuibFloatingController::start() {
    if (m_started) return;
    m_started = true;
}

void ConnectorQuibFloatingController::suspend() {}

void ConnectorQuibFloatingController::setEnabled(bool enabled) {
    if (enabled == m_enabled) return;
    emit willChange();
    m_enabled = enabled;
    emit changed();
}

void ConnectorQuibFloatingController::wake() { setEnabled(true); }

}  // namespace vessik
