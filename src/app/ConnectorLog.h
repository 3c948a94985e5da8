#pragma once

#include <QLoggingCategory>

namespace vessik {

// The host application's launches, decisions and failures. Never a token, a pairing payload or
// a path inside the user's folders.
Q_DECLARE_LOGGING_CATEGORY(appLog)

}  // namespace vessik
