// The upgrade check's road to stopping the running runtime: handoffscope (given as "--probe")
// inspects it and stops it only when it is idle, when the user confirmed its terminal tasks, or
// when the user confirmed a forced end. Running computer jobs are handed over through the
// runtime's barrier when jobsentry verifies them; otherwise the runtime keeps running.
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { barrierName } from './computer-jobs-v1.mjs';
import { runtimeLockHolder, runtimeLockPath } from './runtime-lock.mjs';

const BARRIER_WAIT_MS = 5_000;
const EXIT_WAIT_MS = 15_000;
const POLL_MS = 100;

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function probe(handoffscope, args) {
  const run = spawnSync(handoffscope, args, { encoding: 'utf8', timeout: 20_000, stdio: ['ignore', 'pipe', 'ignore'] });
  let answer = null;
  try {
    answer = JSON.parse(run.stdout);
  } catch {
    answer = null;
  }
  return { status: run.status, answer };
}

function waitFor(condition, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (condition()) return true;
    sleep(POLL_MS);
  }
  return condition();
}

// The running runtime writes a fresh barrier when asked; null when none appears in time.
function requestBarrier(stateDir) {
  const barrier = join(stateDir, 'peer-direct-v1', barrierName);
  const askedAt = Date.now();
  closeSync(openSync(`${barrier}.request`, 'w', 0o600));
  const fresh = () => {
    try {
      return JSON.parse(readFileSync(barrier, 'utf8')).issuedAtMs >= askedAt && existsSync(`${barrier}.lock`);
    } catch {
      return false;
    }
  };
  return waitFor(fresh, BARRIER_WAIT_MS) ? barrier : null;
}

const identity = (answer, prefix) => [answer[`${prefix}Pid`], answer[`${prefix}StartedSec`], answer[`${prefix}StartedUsec`]].map(String);
const ownerWords = (answer) => [String(answer.ownerPid), String(answer.startedSec), String(answer.startedUsec)];

// One verdict of the upgrade check for a running runtime that is not the current one.
export function handOver({ stateDir, handoffscope, confirmedTerminalIdle, confirmedForce }) {
  const lock = runtimeLockPath(stateDir);
  const stopped = (extra) => (waitFor(() => runtimeLockHolder(stateDir) === null, EXIT_WAIT_MS)
    ? { action: 'start', upgraded: true, ...extra }
    : { action: 'confirmForce', reason: 'UPGRADE_NORMAL_EXIT_PENDING' });
  const unavailable = { action: 'wait', reason: 'UPGRADE_CHECK_UNAVAILABLE' };

  let { status, answer } = probe(handoffscope, [lock]);
  if (status !== 0 || !answer) return unavailable;
  if (answer.state === 'absent') return { action: 'start' };
  if (answer.ownerPid === undefined) {
    return { action: 'wait', reason: 'UPGRADE_PROCESS_IDENTITY_UNVERIFIED', probeReason: answer.reason ?? 'PROBE_UNVERIFIED' };
  }

  const confirmedWords = () => [...ownerWords(answer), String(answer.nodePid), String(answer.nodeStartedSec),
    String(answer.nodeStartedUsec)];
  if (confirmedForce) {
    const forced = probe(handoffscope, [lock, '--force-stop-confirmed', ...confirmedWords()]);
    if (forced.status !== 0) return { action: 'wait', reason: 'UPGRADE_STOP_UNCONFIRMED' };
    return stopped({ forced: true });
  }
  if (answer.state === 'unverified') return { action: 'confirmForce', reason: 'UPGRADE_PROCESS_IDENTITY_UNVERIFIED', probeReason: answer.reason };

  // Jobs that jobsentry verifies against a fresh barrier keep running across the upgrade.
  let barrier = null;
  if (answer.reason === 'INDEPENDENT_JOB_HANDOFF_REQUIRED' && answer.independentCandidates?.length > 0) {
    barrier = requestBarrier(stateDir);
    if (!barrier) return { action: 'wait', reason: 'UPGRADE_JOB_HANDOFF_UNSUPPORTED' };
    ({ status, answer } = probe(handoffscope, [lock, '--jobs', barrier]));
    if (status !== 0 || !answer || answer.ownerPid === undefined) return { action: 'wait', reason: 'UPGRADE_JOB_HANDOFF_UNVERIFIED' };
  }

  if (answer.state === 'idle') {
    const retained = answer.independentJobsRetained ?? 0;
    const words = retained > 0 ? ['--stop-with-jobs', ...ownerWords(answer), barrier] : ['--stop', ...ownerWords(answer)];
    if (probe(handoffscope, [lock, ...words]).status !== 0) return { action: 'wait', reason: 'UPGRADE_STOP_UNCONFIRMED' };
    return stopped({ independentJobsRetained: retained });
  }

  const program = answer.interactiveProgram === undefined ? {} : { interactiveProgram: answer.interactiveProgram };
  if (answer.interruptibleTerminalTasks) {
    if (!confirmedTerminalIdle) return { action: 'confirm', reason: 'UPGRADE_INTERACTIVE_TASK_ACTIVE', ...program };
    const active = probe(handoffscope, [lock, '--stop-active-confirmed', ...confirmedWords()]);
    if (active.status !== 0) return { action: 'wait', reason: 'UPGRADE_STOP_UNCONFIRMED' };
    return stopped({});
  }
  if (answer.reason === 'INDEPENDENT_JOB_HANDOFF_REQUIRED') {
    return { action: 'wait', reason: 'UPGRADE_JOB_HANDOFF_UNVERIFIED', probeReason: answer.reason };
  }
  if (/^(SHELL|PTY)_/.test(answer.reason)) {
    return { action: 'wait', reason: 'UPGRADE_INTERACTIVE_TASK_ACTIVE', probeReason: answer.reason, ...program };
  }
  return { action: 'wait', reason: 'UPGRADE_NON_TRANSFERABLE_CHILD_ACTIVE', probeReason: answer.reason };
}
