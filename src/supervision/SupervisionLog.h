#pragma once

#include <QLoggingCategory>

// The supervision's log: launches, exits, decisions and failures with their cause. Never a
// token, a payload, a pairing code or a private path.
Q_DECLARE_LOGGING_CATEGORY(lcSupervision)
