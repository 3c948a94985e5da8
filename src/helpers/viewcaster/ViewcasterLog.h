#pragma once

#include <QLoggingCategory>

namespace vessik {

// Diagnostics of viewcaster for an engineer. Its contract gives standard output to the frames and
// the probe lines and documents nothing on standard error, so the category is off unless turned
// on (QT_LOGGING_RULES="vessik.viewcaster=true").
Q_DECLARE_LOGGING_CATEGORY(lcViewcaster)

// Routes every Qt message of the process (the platform plugin's included) to standard error only
// while the category's warnings are turned on; otherwise they are dropped.
void installViewcasterMessageHandler();

}  // namespace vessik
