// Stand-in computer jobs of the peer runtime. A job is asked for by a folder
// "computer-jobs-v1/<jobId>" in the state directory holding "request.json"
// ("vessik.computer-job.v1"); the runtime starts "computer-job-runner-v1.mjs" for it in a session
// of its own with every standard stream on /dev/null, so the job outlives the runtime.
//
// Upgrade handoff: the upgrade check asks for a barrier by creating the request file beside it;
// the runtime then freezes admission and writes the barrier ("vessik.computer-job-handoff.v1")
// listing its running jobs. A stop request (".stop", written by handoffscope) means the runtime is
// ending for an upgrade; the next runtime has jobsentry verify each listed job ("--adopt") before
// it takes the job over. A runtime that is not stopped releases its own barrier through jobsentry.
import { spawn, execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, existsSync, fsyncSync, mkdirSync, openSync, readdirSync, readFileSync, renameSync, rmSync,
  writeSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const JOB_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const SCAN_INTERVAL_MS = 500;
const RELEASE_AFTER_MS = 35_000;  // past the 30 s in which handoffscope can still verify the barrier
const RELEASE_RETRY_MS = 5_000;
const RELEASE_ATTEMPTS = 6;
const TICKS_PER_SECOND = 100;     // the kernel's USER_HZ, in which /proc counts start times

const connectorDir = dirname(fileURLToPath(import.meta.url));
const runtimeRoot = dirname(connectorDir);
const runnerScript = join(connectorDir, 'computer-job-runner-v1.mjs');
const jobsentry = join(connectorDir, 'native', 'jobsentry');

export const barrierName = 'computer-job-handoff.json';

function writePrivateAtomically(path, text) {
  const temporary = `${path}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`;
  const fd = openSync(temporary, 'wx', 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(temporary, path);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// {pid, startedSec, startedUsec} as the process guards compute start times, or null.
function identityOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z' || fields[0] === 'X') return null;
    const ticks = BigInt(fields[19]);
    const bootLine = readFileSync('/proc/stat', 'utf8').split('\n').find((line) => line.startsWith('btime '));
    const boot = BigInt(bootLine.split(/\s+/)[1]);
    const perSecond = BigInt(TICKS_PER_SECOND);
    return {
      pid,
      startedSec: Number(boot + ticks / perSecond),
      startedUsec: Number((ticks % perSecond) * 1_000_000n / perSecond),
    };
  } catch {
    return null;
  }
}

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function runJobsentry(args) {
  return new Promise((resolve) => {
    execFile(jobsentry, args, { timeout: 10_000 }, (error, stdout) => {
      let answer = null;
      try {
        answer = JSON.parse(stdout);
      } catch {
        answer = null;
      }
      resolve({ status: error ? (typeof error.code === 'number' ? error.code : -1) : 0, answer });
    });
  });
}

export function startComputerJobs(stateDir, log) {
  const jobsDir = join(stateDir, 'computer-jobs-v1');
  const peerDir = join(stateDir, 'peer-direct-v1');
  const barrier = join(peerDir, barrierName);
  const handoffRequest = `${barrier}.request`;
  const runners = new Map();  // jobId -> runner child process
  let frozen = false;
  let releaseTimer = null;

  mkdirSync(jobsDir, { recursive: true, mode: 0o700 });

  const startJob = (jobId) => {
    const jobDir = join(jobsDir, jobId);
    const runner = spawn(process.execPath, [runnerScript, jobDir], { detached: true, stdio: 'ignore' });
    runner.on('error', () => log(`COMPUTER_JOB_START_FAILED ${jobId}`));
    runners.set(jobId, runner);
    runner.on('exit', () => runners.delete(jobId));
    writePrivateAtomically(join(jobDir, 'runner.json'), JSON.stringify({ pid: runner.pid, startedAtMs: Date.now() }));
    log(`computer job ${jobId} started`);
  };

  const scan = () => {
    if (existsSync(handoffRequest)) issueBarrier();
    if (frozen) return;
    let names = [];
    try {
      names = readdirSync(jobsDir);
    } catch {
      return;
    }
    for (const jobId of names) {
      if (!JOB_ID.test(jobId) || runners.has(jobId)) continue;
      const jobDir = join(jobsDir, jobId);
      if (!existsSync(join(jobDir, 'request.json')) || existsSync(join(jobDir, 'runner.json'))) continue;
      startJob(jobId);
    }
  };

  const jobEntry = (jobId, runner) => {
    const jobDir = join(jobsDir, jobId);
    const requestBytes = readFileSync(join(jobDir, 'request.json'));
    const request = JSON.parse(requestBytes.toString('utf8'));
    const runnerIdentity = identityOf(runner.pid);
    const children = childrenOf(runner.pid);
    if (!runnerIdentity || children.length !== 1) return null;
    const scope = request.workspaceLayout === undefined
      ? 'dorvo'
      : join('apps', sha256(Buffer.from(request.appDeviceId, 'utf8')));
    const taskFile = join(request.workspace, scope, 'jobs', jobId,
      { python: 'task.py', node: 'task.mjs', shell: 'task.sh' }[request.language]);
    return {
      jobId,
      workspace: request.workspace,
      language: request.language,
      runner: runnerIdentity,
      task: identityOf(children[0]),
      appDeviceId: request.appDeviceId,
      hostDeviceId: request.hostDeviceId,
      requestSHA256: sha256(requestBytes),
      taskSHA256: sha256(readFileSync(taskFile)),
      fingerprint: request.fingerprint ?? null,
    };
  };

  // Freezes admission and lists the running jobs for the upgrade check.
  function issueBarrier() {
    rmSync(handoffRequest, { force: true });
    frozen = true;
    const jobs = [];
    for (const [jobId, runner] of runners) {
      try {
        const entry = jobEntry(jobId, runner);
        if (entry) jobs.push(entry);
      } catch {
        log(`COMPUTER_JOB_HANDOFF_ENTRY_UNREADABLE ${jobId}`);
      }
    }
    // A stop request of an earlier handoff is not about this one.
    rmSync(`${barrier}.stop`, { force: true });
    if (!existsSync(`${barrier}.lock`)) closeSync(openSync(`${barrier}.lock`, 'a', 0o600));
    writePrivateAtomically(barrier, JSON.stringify({
      protocol: 'vessik.computer-job-handoff.v1',
      uid: process.getuid(),
      stateDirectory: stateDir,
      runtimeRoot,
      issuedAtMs: Date.now(),
      node: identityOf(process.pid),
      admissionFrozen: true,
      phase: 'frozen',
      jobs,
    }));
    log(`computer-job handoff barrier issued with ${jobs.length} job(s)`);
    if (releaseTimer) clearTimeout(releaseTimer);
    releaseTimer = setTimeout(() => release(RELEASE_ATTEMPTS), RELEASE_AFTER_MS);
  }

  // Still running after the handoff window: no upgrade took this runtime over.
  async function release(attemptsLeft) {
    releaseTimer = null;
    const { status, answer } = await runJobsentry(['--release', barrier]);
    if (status === 0 && answer?.state === 'released') {
      frozen = false;
      log('computer-job handoff barrier released');
      return;
    }
    if (attemptsLeft > 1) {
      releaseTimer = setTimeout(() => release(attemptsLeft - 1), RELEASE_RETRY_MS);
      return;
    }
    // The barrier stays as it is; it is too old for any verification, so admission reopens.
    log(`COMPUTER_JOB_HANDOFF_RELEASE_FAILED ${answer?.reason ?? answer?.state ?? status}`);
    frozen = false;
  }

  // Jobs handed over by the runtime this one replaces: taken over only when jobsentry verifies them.
  async function adoptHandedOverJobs() {
    if (!existsSync(`${barrier}.stop`)) return;
    let listed = [];
    try {
      listed = JSON.parse(readFileSync(barrier, 'utf8')).jobs ?? [];
    } catch {
      listed = [];
    }
    for (const entry of listed) {
      const { status, answer } = await runJobsentry(['--adopt', barrier, String(entry?.jobId)]);
      if (status === 0 && answer?.state === 'independent') {
        log(`computer job ${entry.jobId} adopted`);
      } else {
        log(`COMPUTER_JOB_ADOPTION_REFUSED ${entry?.jobId} ${answer?.reason ?? status}`);
      }
    }
    rmSync(`${barrier}.stop`, { force: true });
    rmSync(barrier, { force: true });
  }

  const timer = setInterval(scan, SCAN_INTERVAL_MS);
  adoptHandedOverJobs().finally(scan);
  return {
    stop() {
      clearInterval(timer);
      if (releaseTimer) clearTimeout(releaseTimer);
    },
  };
}
