#include "app/ConnectorLog.h"

namespace vessik {

Q_LOGGING_CATEGORY(appLog, "vessik.app")

}  // namespace vessik
