/*
 * Defines the logging category that background work writes its warnings to.
 */
#include "platform/background/BackgroundLog.h"

Q_LOGGING_CATEGORY(lcBackground, "vessik.background")
