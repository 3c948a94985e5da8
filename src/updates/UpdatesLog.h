/*
 * Declares the update logging category for the sources that write to it.
 */
#pragma once

#include <QLoggingCategory>

namespace vessik {

Q_DECLARE_LOGGING_CATEGORY(updatesLog)

}  // namespace vessik
