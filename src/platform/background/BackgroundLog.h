#pragma once

#include <QLoggingCategory>

// Background work's log: children that could not be watched or reaped. Never a path or a payload.
Q_DECLARE_LOGGING_CATEGORY(lcBackground)
