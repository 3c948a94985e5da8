#include "companion/CompanionLog.h"

Q_LOGGING_CATEGORY(lcCompanion, "vessik.companion")
