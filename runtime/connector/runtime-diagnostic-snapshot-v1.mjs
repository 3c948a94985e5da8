// Stand-in runtime snapshot: whether a runtime holds the lock and what its status says.
import { holderStatus, runtimeLockHolder } from './runtime-lock.mjs';

export async function readFullRuntimeDiagnostic(stateDir) {
  if (typeof stateDir !== 'string' || !stateDir.startsWith('/')) {
    return { available: false, state: 'unavailable', reasonCode: 'RUNTIME_DIAGNOSTIC_UNAVAILABLE' };
  }
  const holder = runtimeLockHolder(stateDir);
  const status = holder === null ? null : holderStatus(stateDir, holder);
  return {
    protocol: 'vessik.connector-runtime-diagnostic.v1',
    available: true,
    state: holder === null ? 'stopped' : status ? 'running' : 'starting',
  };
}
