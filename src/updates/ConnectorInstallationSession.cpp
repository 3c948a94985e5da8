#include "updates/ConnectorInstallationSession.h"

namespace vessik {

QCoro::Task<std::optional<std::string>> ConnectorInstallationSession::prepare() { co_return std::nullopt; }

QCoro::Task<> ConnectorInstallationSession::cleanPreviousApplications(ConnectorRuntime&) { co_return; }

}  // namespace vessik
