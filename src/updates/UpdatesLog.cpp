/*
 * Defines the logging category under which update messages can be filtered.
 */
#include "updates/UpdatesLog.h"

namespace vessik {

Q_LOGGING_CATEGORY(updatesLog, "vessik.updates")

}  // namespace vessik
