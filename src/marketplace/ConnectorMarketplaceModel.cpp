#include "marketplace/ConnectorMarketplaceModel.h"

namespace vessik {

ConnectorMarketplaceModel::ConnectorMarketplaceModel(std::string directory, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)) {}

}  // namespace vessik
