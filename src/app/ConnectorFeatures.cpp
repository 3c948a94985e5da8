#include "app/ConnectorFeatures.h"

#include "app/ConnectorRuntimeOperations.h"
#include "supervision/ConnectorRuntime.h"

namespace vessik::ConnectorFeatures {

bool built(ConnectorFeature feature) {
    switch (feature) {
    case ConnectorFeature::diagnosticExport: return runtimeOperations::offersExportDiagnostic<ConnectorRuntime>;
    case ConnectorFeature::upgradeDiagnostic: return runtimeOperations::offersCopyUpgradeDiagnostic<ConnectorRuntime>;
    case ConnectorFeature::sharedCodex: return runtimeOperations::offersOpenCodexWithSharedInput<ConnectorRuntime>;
    // Their sheets, the update check and the floating panel are placeholders so far.
    case ConnectorFeature::archiveRecovery: return false;
    case ConnectorFeature::marketplace: return true;
    case ConnectorFeature::updates: return false;
    case ConnectorFeature::desktopCompanion: return false;
    }
    return false;
}

}  // namespace vessik::ConnectorFeatures
