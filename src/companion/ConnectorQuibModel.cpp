#include "companion/ConnectorQuibModel.h"

namespace vessik {

ConnectorQuibModel::ConnectorQuibModel(std::string stateDirectory, QObject* parent)
    : QObject(parent), m_stateDirectory(std::move(stateDirectory)) {}

void ConnectorQuibModel::start() {
    if (m_started) return;
    m_started = true;
}

}  // namespace vessik
