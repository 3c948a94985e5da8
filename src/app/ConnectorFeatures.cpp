#include "app/ConnectorFeatures.h"

#include "app/ConnectorRuntimeOperations.h"
#include "supervision/ConnectorRuntime.h"

namespace vessik::ConnectorFeatures {

bool built(ConnectorFeature feature) {
    switch (feature) {
    case ConnectorFeature::diagnosticExport: return runtimeOperations::offersExportDiagnostic<ConnectorRuntime>;
    case ConnectorFeature::upgradeDiagnostic: return runtimeOperations::offersCopyUpgradeDiagnostic<ConnectorRuntime>;
    case ConnectorFeature::sharedCodex: return runtimeOperations::offersOpenCodexWithSharedInput<ConnectorRuntime>;
    case ConnectorFeature::updates: return true;
    case ConnectorFeature::archiveRecovery: return true;
    case ConnectorFeature::marketplace: return true;
    case ConnectorFeature::desktopCompanion: return true;
    }
    return false;
}

}  // namespace vessik::ConnectorFeatures
