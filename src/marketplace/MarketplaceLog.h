#pragma once

#include <QLoggingCategory>

// The marketplace's log: script runs that fail and why. Never a configuration value, a
// credential, a request or a reply.
Q_DECLARE_LOGGING_CATEGORY(lcMarketplace)
