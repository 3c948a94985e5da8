#include "recovery/ConnectorArchiveRecoveryModel.h"

namespace vessik {

ConnectorArchiveRecoveryModel::ConnectorArchiveRecoveryModel(std::string directory, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)) {}

}  // namespace vessik
