#pragma once

// The diagnostic export, connection-diagnostic copy and Codex reopening beside the supervisor.
// Each operation is offered once its class has the method; until then its controls are disabled
// (see ConnectorFeatures.h) and a call does nothing.
namespace vessik::runtimeOperations {

template <class Runtime>
constexpr bool offersExportDiagnostic = requires(Runtime& runtime) { runtime.exportDiagnostic(); };
template <class Runtime>
constexpr bool offersCopyUpgradeDiagnostic = requires(Runtime& runtime) { runtime.copyUpgradeDiagnostic(); };
template <class Runtime>
constexpr bool offersOpenCodexWithSharedInput = requires(Runtime& runtime) { runtime.openCodexWithSharedInput(); };

template <class Runtime>
void exportDiagnostic(Runtime& runtime) {
    if constexpr (offersExportDiagnostic<Runtime>) (void)runtime.exportDiagnostic();
}

template <class Runtime>
void copyUpgradeDiagnostic(Runtime& runtime) {
    if constexpr (offersCopyUpgradeDiagnostic<Runtime>) (void)runtime.copyUpgradeDiagnostic();
}

template <class Runtime>
void openCodexWithSharedInput(Runtime& runtime) {
    if constexpr (offersOpenCodexWithSharedInput<Runtime>) (void)runtime.openCodexWithSharedInput();
}

}  // namespace vessik::runtimeOperations
