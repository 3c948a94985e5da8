// Stand-in port recovery. Reports whether the runtime's listen port is free and, when it is not,
// who holds it. A finding whose owners can all be identified, signalled and confirmed as
// listeners carries a one-time confirmation token; only a later run that hands back exactly that
// token ends those owners, and only while each still is the same process (pid, start time and
// owner) listening on the port. A normal end that does not free the port is offered again as a
// forced end. A socket that is bound to the port without listening blocks the runtime too: its
// holder is reported so the user sees who it is, but never offered for ending. Candidates come
// from the socket tables; sockpeek (--probe) confirms each one, names it and sends every signal
// after re-checking its identity.
import { execFileSync, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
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
const probe = option('--probe') ?? '';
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

// Bound TCP sockets that do not listen are in no /proc table; the kernel's socket diagnostics
// list them on recent kernels (6.8 has it). Perl, always present, speaks the netlink protocol node
// cannot. An older kernel, or no answer, yields none.
const BOUND_SOCKETS = String.raw`
my ($port) = @ARGV;
socket(my $s, 16, 2, 4) or exit 0;
for my $family (2, 10) {
  my $req = pack('CCCCL', $family, 6, 0, 0, 1 << 13) . ("\0" x 40) . pack('LL', 0xffffffff, 0xffffffff);
  send($s, pack('LSSLL', 16 + length($req), 20, 0x301, $family, 0) . $req, 0) or exit 0;
  DUMP: while (1) {
    defined(recv($s, my $buf, 65536, 0)) or exit 0;
    my $at = 0;
    while ($at + 16 <= length($buf)) {
      my ($len, $type) = unpack('LS', substr($buf, $at, 6));
      last DUMP if $type == 2 || $type == 3 || $len < 16;
      my $sport = unpack('n', substr($buf, $at + 20, 2));
      my $inode = unpack('L', substr($buf, $at + 84, 4));
      print "$inode\n" if $sport == $port && $inode;
      $at += ($len + 3) & ~3;
    }
  }
}
`;

function boundInodes() {
  try {
    const text = execFileSync('/usr/bin/perl', ['-e', BOUND_SOCKETS, String(port)], {
      encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'],
    });
    return new Set(text.split('\n').filter((line) => /^\d+$/.test(line)));
  } catch {
    return new Set();
  }
}

// Whether the runtime's own listen would fail with EADDRINUSE: it listens the same way.
function portRefusesListen() {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', (error) => resolve(error.code === 'EADDRINUSE'));
    server.listen({ port, host: '::', ipv6Only: false, exclusive: true }, () => server.close(() => resolve(false)));
  });
}

function boundHolder(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return null;
    const uid = statSync(`/proc/${pid}`).uid;
    let path = '';
    try { path = readlinkSync(`/proc/${pid}/exe`); } catch {}
    let processName;
    if (path.includes('/')) processName = basename(path.replace(/ \(deleted\)$/, ''));
    else try { processName = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch {}
    const bundle = /([^/]*)\.app\/Contents\/(?!.*\.app\/Contents\/)/.exec(path);
    return { uid, canSignal: true, processName, applicationName: bundle ? bundle[1] : '' };
  } catch {
    return null;
  }
}

// Pids holding one of these sockets: candidates only, until sockpeek confirms them.
function holdsSocket(pid, inodes) {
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

// One sockpeek run: its exit status and its answer (null without a readable one).
function sockpeek(words) {
  if (!probe.startsWith('/')) return { status: -1, answer: null };
  const run = spawnSync(probe, words.map(String), { encoding: 'utf8', timeout: 10_000 });
  let answer = null;
  try { answer = JSON.parse(run.stdout); } catch {}
  return { status: run.status ?? -1, answer };
}

const identityWords = (owner) => [owner.startedSec, owner.startedUsec, owner.uid];

async function findOwners() {
  const listening = listeningInodes();
  const bound = boundInodes();
  if (listening.size === 0 && bound.size === 0) return { occupied: await portRefusesListen(), owners: [] };
  const owners = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    if (pid === process.pid) continue;
    const listens = holdsSocket(pid, listening);
    if (!listens && !holdsSocket(pid, bound)) continue;
    if (listens) {
      const { status, answer } = sockpeek([pid, port]);
      if (status !== 0 || answer?.state !== 'present' || answer.listening !== true) continue;
      owners.push({ ...answer, listens: true });
    } else {
      // sockpeek answers only for listeners; a bound-only holder is named so the user sees who
      // it is, and is never offered for ending.
      const holder = boundHolder(pid);
      if (holder) owners.push({ pid, ...holder, listens: false });
    }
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

// The finding's answer for `found`; no token yet.
function describe(found, mode, reason) {
  const uid = process.getuid();
  const owners = found.owners.map((owner) => {
    const entry = { pid: owner.pid, port, canSignal: owner.canSignal === true && owner.uid === uid };
    if (owner.processName !== undefined) entry.processName = owner.processName;
    entry.applicationName = owner.applicationName ?? '';
    return entry;
  });
  // Only listeners can be ended: the confirmed run ends a process only while it still listens.
  const canClean = owners.length > 0 && owners.every((owner) => owner.canSignal) &&
    found.owners.every((owner) => owner.listens);
  const finding = { state: 'occupied', port, owners, canClean, mode: mode ?? 'normal' };
  if (reason) finding.reason = reason;
  return finding;
}

// What a confirmation binds to: each owner's pid, start time, user and names.
const ownerRecord = (owner) => ({
  pid: owner.pid, startedSec: owner.startedSec, startedUsec: owner.startedUsec, uid: owner.uid,
  processName: owner.processName, applicationName: owner.applicationName ?? '',
});

// Reports the port; `mode` and `reason` describe why an occupied port is offered again. Every
// earlier confirmation token is void from here on.
function report(found, mode, reason) {
  rmSync(findingPath, { force: true });
  if (!found.occupied) return { state: 'clear', port, owners: [] };
  const finding = describe(found, mode, reason);
  if (finding.canClean) {
    finding.confirmationToken = randomBytes(24).toString('base64url');
    writePrivate(findingPath, JSON.stringify({
      token: finding.confirmationToken,
      port,
      mode: finding.mode,
      owners: found.owners.map(ownerRecord),
    }));
  }
  return finding;
}

// A plain reading (a re-check, or a diagnostic taken while the user decides) must not void the
// finding the user is looking at: while exactly the same processes still hold the port, it answers
// that finding's token and mode again. Any other holder, a new one, a missing one, or the same pid
// with another start time, user or name, gets a new finding and voids the old token.
async function plainReport() {
  const found = await findOwners();
  const stored = readFinding();
  if (found.occupied && stored && stored.port === port && typeof stored.token === 'string' &&
      Array.isArray(stored.owners) && stored.owners.length === found.owners.length &&
      stored.owners.every((owner) => owner !== null && typeof owner === 'object')) {
    const current = found.owners.map((owner) => JSON.stringify(ownerRecord(owner))).sort();
    const confirmed = stored.owners.map((owner) => JSON.stringify(ownerRecord(owner))).sort();
    const finding = describe(found, stored.mode === 'force' ? 'force' : 'normal');
    if (finding.canClean && current.every((owner, at) => owner === confirmed[at])) {
      finding.confirmationToken = stored.token;
      return finding;
    }
  }
  return report(found, 'normal');
}

async function endConfirmedOwners(token) {
  const stored = readFinding();
  rmSync(findingPath, { force: true });
  if (!stored || stored.token !== token || stored.port !== port) return report(await findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  const unchanged = Array.isArray(stored.owners) && stored.owners.every((owner) => {
    const { status, answer } = sockpeek([owner.pid, port, '--status', ...identityWords(owner)]);
    return status === 0 && answer?.state === 'present' && answer.listening === true && answer.canSignal === true;
  });
  if (!unchanged) return report(await findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  // sockpeek re-checks identity and listening immediately before each signal.
  const action = stored.mode === 'force' ? '--kill' : '--terminate';
  for (const owner of stored.owners) sockpeek([owner.pid, port, action, ...identityWords(owner)]);
  const deadline = Date.now() + END_WAIT_MS;
  let found = await findOwners();
  while (found.occupied && Date.now() < deadline) {
    await sleep(200);
    found = await findOwners();
  }
  return report(found, 'force', found.occupied ? 'PORT_NORMAL_END_INCOMPLETE' : undefined);
}

const token = option('--confirmed-token');
answer(token ? await endConfirmedOwners(token) : await plainReport());
