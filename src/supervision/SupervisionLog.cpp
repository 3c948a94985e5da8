#include "supervision/SupervisionLog.h"

Q_LOGGING_CATEGORY(lcSupervision, "vessik.supervision")
