#include "localization/UILocalizationCatalog.h"

#include "platform/bundle/MainBundle.h"

// The running bundle's catalog lives apart from the catalog, so a helper program that reads a
// table of its own uses the catalog without linking the bundle reader.

namespace vessik {

UILocalizationCatalog& UILocalizationCatalog::shared() {
    // Function-local statics are initialised once, and concurrent first users wait for it.
    static UILocalizationCatalog catalog([] {
        const auto bundle = MainBundle::current();
        return loadTable(bundle ? bundle->resourceFolder() : std::nullopt);
    }());
    return catalog;
}

void UILocalizationCatalog::prewarm() { (void)shared(); }

}  // namespace vessik
