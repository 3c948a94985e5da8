// Stand-in upgrade check. "start" when no runtime holds the lock; "reuse" when the runtime that
// holds it publishes the version this bundle ships; otherwise, unless "--inspect-only", the probe
// given as "--probe" (handoffscope) decides whether the running runtime may be stopped and
// stops it (runtime-handoff-v1.mjs). "--diagnose-only" prints what the check saw instead.
import { handOver } from './runtime-handoff-v1.mjs';
import { holderStatus, runtimeLockHolder } from './runtime-lock.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : null;
};
const answer = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const WAIT = { action: 'wait', reason: 'UPGRADE_CHECK_UNAVAILABLE' };

const stateDir = option('--state');
const target = option('--target');
if (!stateDir?.startsWith('/') || !target) {
  answer(WAIT);
  process.exit(0);
}

let holder;
try {
  holder = runtimeLockHolder(stateDir);
} catch {
  answer(WAIT);
  process.exit(0);
}
const status = holder === null ? null : holderStatus(stateDir, holder);
const fresh = status !== null && typeof status.validUntilMs === 'number' && status.validUntilMs > Date.now();
const matches = fresh && status.runtimeVersion === target;

if (args.includes('--diagnose-only')) {
  const report = { targetVersion: target, runtimeMatchesRequestedBundle: matches };
  if (holder !== null) report.ownerPid = holder;
  if (status) {
    if (typeof status.runtimeVersion === 'string') report.statusVersion = status.runtimeVersion;
    report.statusPid = status.pid;
    report.statusFresh = fresh;
    if (typeof status.listenerRunning === 'boolean') report.listenerRunning = status.listenerRunning;
  }
  answer(report);
} else if (holder === null) {
  answer({ action: 'start' });
} else if (matches) {
  answer({ action: 'reuse' });
} else if (args.includes('--inspect-only') || !option('--probe')?.startsWith('/')) {
  answer(WAIT);
} else {
  answer(handOver({
    stateDir,
    handoffscope: option('--probe'),
    confirmedTerminalIdle: args.includes('--confirmed-terminal-idle'),
    confirmedForce: args.includes('--confirmed-force'),
  }));
}
