#include "updates/ConnectorInstallation.h"

namespace vessik {

bool ConnectorInstallation::trustedRunningInterface(pid_t) { return false; }

}  // namespace vessik
