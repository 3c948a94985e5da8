/*
 * Defines the marketplace's log category, under the name "vessik.marketplace".
 */
#include "marketplace/MarketplaceLog.h"

Q_LOGGING_CATEGORY(lcMarketplace, "vessik.marketplace")
