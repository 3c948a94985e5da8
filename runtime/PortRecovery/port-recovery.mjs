// Stand-in port recovery. Reports whether the runtime's listen port is free and, when it is not,
// who listens on it. A finding whose owners can all be identified and signalled carries a
// one-time confirmation token; only a later run that hands back exactly that token ends those
// owners, and only while each still is the same process (pid and start time) listening on the
// port. A normal end that does not free the port is offered again as a forced end.
import { randomBytes } from 'node:crypto';
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, writeSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : null;
};
const answer = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const END_WAIT_MS = 10_000;

const portText = option('--port') ?? '';
const stateDir = option('--state') ?? '';
if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535 || !stateDir.startsWith('/')) {
  answer({ state: 'unavailable', owners: [], canClean: false, reason: 'PEER_LISTEN_PORT_INVALID' });
  process.exit(0);
}
const port = Number(portText);
const peerDir = join(stateDir, 'peer-direct-v1');
const findingPath = join(peerDir, 'port-recovery-v1.json');

// Socket inodes listening on the port, from this network namespace's tables.
function listeningInodes() {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue;
      const local = fields[1];
      if (parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port) inodes.add(fields[9]);
    }
  }
  return inodes;
}

function processIdentity(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') return null;
    return { startTicks: fields[19], uid: statSync(`/proc/${pid}`).uid };
  } catch {
    return null;
  }
}

function holdsListener(pid, inodes) {
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      let target = '';
      try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
      const match = /^socket:\[(\d+)\]$/.exec(target);
      if (match && inodes.has(match[1])) return true;
    }
  } catch {}
  return false;
}

function names(pid) {
  let path = '';
  try { path = readlinkSync(`/proc/${pid}/exe`); } catch {}
  let processName;
  if (path.includes('/')) processName = basename(path.replace(/ \(deleted\)$/, ''));
  else try { processName = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch {}
  const bundle = /([^/]*)\.app\/Contents\/(?!.*\.app\/Contents\/)/.exec(path);
  return { processName, applicationName: bundle ? bundle[1] : '' };
}

function findOwners() {
  const inodes = listeningInodes();
  if (inodes.size === 0) return { occupied: false, owners: [] };
  const owners = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    if (pid === process.pid || !holdsListener(pid, inodes)) continue;
    const identity = processIdentity(pid);
    if (!identity) continue;
    owners.push({ pid, identity, ...names(pid) });
  }
  return { occupied: true, owners };
}

function writePrivate(path, text) {
  mkdirSync(peerDir, { recursive: true, mode: 0o700 });
  const temporary = `${path}.${process.pid}.tmp`;
  const fd = openSync(temporary, 'wx', 0o600);
  try { writeSync(fd, text); fsyncSync(fd); } finally { closeSync(fd); }
  renameSync(temporary, path);
}

function readFinding() {
  try {
    const st = statSync(findingPath);
    if (!st.isFile() || st.uid !== process.getuid() || (st.mode & 0o077) !== 0) return null;
    return JSON.parse(readFileSync(findingPath, 'utf8'));
  } catch {
    return null;
  }
}

// Reports the port; `mode` and `reason` describe why an occupied port is offered again.
function report(found, mode, reason) {
  rmSync(findingPath, { force: true });
  if (!found.occupied) return { state: 'clear', port, owners: [] };
  const uid = process.getuid();
  const owners = found.owners.map((owner) => {
    const entry = { pid: owner.pid, port, canSignal: owner.identity.uid === uid };
    if (owner.processName !== undefined) entry.processName = owner.processName;
    entry.applicationName = owner.applicationName;
    return entry;
  });
  const canClean = owners.length > 0 && owners.every((owner) => owner.canSignal);
  const finding = { state: 'occupied', port, owners, canClean, mode: mode ?? 'normal' };
  if (reason) finding.reason = reason;
  if (canClean) {
    finding.confirmationToken = randomBytes(24).toString('base64url');
    writePrivate(findingPath, JSON.stringify({
      token: finding.confirmationToken,
      port,
      mode: finding.mode,
      owners: found.owners.map((owner) => ({ pid: owner.pid, startTicks: owner.identity.startTicks })),
    }));
  }
  return finding;
}

async function endConfirmedOwners(token) {
  const stored = readFinding();
  rmSync(findingPath, { force: true });
  if (!stored || stored.token !== token || stored.port !== port) return report(findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  const inodes = listeningInodes();
  const unchanged = stored.owners.every((owner) =>
    processIdentity(owner.pid)?.startTicks === owner.startTicks && holdsListener(owner.pid, inodes));
  if (!unchanged) return report(findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  const signal = stored.mode === 'force' ? 'SIGKILL' : 'SIGTERM';
  for (const owner of stored.owners) {
    try { process.kill(owner.pid, signal); } catch {}
  }
  const deadline = Date.now() + END_WAIT_MS;
  let found = findOwners();
  while (found.occupied && Date.now() < deadline) {
    await sleep(200);
    found = findOwners();
  }
  return report(found, 'force', found.occupied ? 'PORT_NORMAL_END_INCOMPLETE' : undefined);
}

const token = option('--confirmed-token');
answer(token ? await endConfirmedOwners(token) : report(findOwners(), 'normal'));
