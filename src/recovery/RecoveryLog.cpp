/*
 * Defines the logging category "vessik.recovery" that the recovery code writes to.
 */
#include "recovery/RecoveryLog.h"

namespace vessik {

Q_LOGGING_CATEGORY(lcRecovery, "vessik.recovery")

}  // namespace vessik
