#pragma once

#include <QLoggingCategory>

namespace vessik {

// The recovery approval's log: the endpoint unavailable, listings refused or cancelled, approvals
// confirmed or not. Never a token, a request's contents or a private path.
Q_DECLARE_LOGGING_CATEGORY(lcRecovery)

}  // namespace vessik
