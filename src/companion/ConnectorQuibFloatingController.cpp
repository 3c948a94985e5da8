#include "companion/ConnectorQuibFloatingController.h"

#include "companion/ConnectorQuibModel.h"

namespace vessik {

ConnectorQuibFloatingController::ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection,
                                                                 QObject* parent)
    : QObject(parent), m_model(model), m_inspection(inspection) {}

void ConnectorQuibFloatingController::start() {
    if (m_started) return;
    m_started = true;
    if (m_model && m_enabled) {
        m_model->setForeground(true);
        m_model->activate(m_window);
    }
}

void ConnectorQuibFloatingController::suspend() {
    if (m_model) m_model->setForeground(false);
}

void ConnectorQuibFloatingController::setEnabled(bool enabled) {
    if (enabled == m_enabled) return;
    emit willChange();
    m_enabled = enabled;
    if (m_model && m_started) {
        if (enabled) {
            m_model->activate(m_window);
            m_model->setForeground(true);
        } else {
            m_model->deactivate(m_window);
        }
    }
    emit changed();
}

void ConnectorQuibFloatingController::wake() {
    setEnabled(true);
    if (m_model && m_started) {
        m_model->setForeground(true);
        m_model->wake();
    }
}

}  // namespace vessik
