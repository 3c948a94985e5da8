#pragma once

// The supervisor's diagnostic export, connection-diagnostic copy and Codex reopening belong to
// their own component. Until the supervisor offers an operation, the call does nothing, so the
// window's and the menu's controls can already be wired to it.
namespace vessik::runtimeOperations {

template <class Runtime>
void exportDiagnostic(Runtime& runtime) {
    if constexpr (requires { runtime.exportDiagnostic(); }) (void)runtime.exportDiagnostic();
}

template <class Runtime>
void copyUpgradeDiagnostic(Runtime& runtime) {
    if constexpr (requires { runtime.copyUpgradeDiagnostic(); }) (void)runtime.copyUpgradeDiagnostic();
}

template <class Runtime>
void openCodexWithSharedInput(Runtime& runtime) {
    if constexpr (requires { runtime.openCodexWithSharedInput(); }) (void)runtime.openCodexWithSharedInput();
}

}  // namespace vessik::runtimeOperations
