#pragma once

#include <QLoggingCategory>

// The companion model's log: refused files and replies, runtime restarts, operations settled or
// archived. Never a token, a record's contents or a private path.
Q_DECLARE_LOGGING_CATEGORY(lcCompanion)
