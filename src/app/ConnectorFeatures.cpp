/*
 * Tells whether a feature's work is in this build: three answers come from templates applied to
 * the supervision types, so they follow what those types provide, and the rest are fixed.
 */
#include "app/ConnectorFeatures.h"

#include "app/ConnectorRuntimeOperations.h"
#include "supervision/CodexReopening.h"
#include "supervision/DiagnosticExport.h"

namespace vessik::ConnectorFeatures {

bool built(ConnectorFeature feature) {
    switch (feature) {
    case ConnectorFeature::diagnosticExport: return runtimeOperations::offersExportDiagnostic<DiagnosticExport>;
    case ConnectorFeature::upgradeDiagnostic: return runtimeOperations::offersCopyUpgradeDiagnostic<DiagnosticExport>;
    case ConnectorFeature::sharedCodex: return runtimeOperations::offersOpenCodexWithSharedInput<CodexReopening>;
    case ConnectorFeature::updates: return true;
    case ConnectorFeature::archiveRecovery: return true;
    case ConnectorFeature::marketplace: return true;
    case ConnectorFeature::desktopCompanion: return true;
    }
    // A value outside the enumerators ends up here and counts as not built.
    return false;
}

}  // namespace vessik::ConnectorFeatures
