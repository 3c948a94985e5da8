// Stand-in port recovery. Reports whether the runtime's listen port is free and, when it is not,
// who holds it. A finding whose owners can all be identified, signalled and confirmed as
// listeners carries a one-time confirmation token; only a later run that hands back exactly that
// token ends those owners, and only while each still is the same process (pid and start time)
// listening on the port. A normal end that does not free the port is offered again as a forced
// end. A socket that is bound to the port without listening blocks the runtime too: its holder
// is reported so the user sees who it is, but never offered for ending.
import { execFileSync } from 'node:child_process';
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

function names(pid) {
  let path = '';
  try { path = readlinkSync(`/proc/${pid}/exe`); } catch {}
  let processName;
  if (path.includes('/')) processName = basename(path.replace(/ \(deleted\)$/, ''));
  else try { processName = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch {}
  const bundle = /([^/]*)\.app\/Contents\/(?!.*\.app\/Contents\/)/.exec(path);
  return { processName, applicationName: bundle ? bundle[1] : '' };
}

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
    const identity = processIdentity(pid);
    if (!identity) continue;
    owners.push({ pid, identity, listens, ...names(pid) });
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
  // Only listeners can be ended: the confirmed run ends a process only while it still listens.
  const canClean = owners.length > 0 && owners.every((owner) => owner.canSignal) &&
    found.owners.every((owner) => owner.listens);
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
  if (!stored || stored.token !== token || stored.port !== port) return report(await findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  const inodes = listeningInodes();
  const unchanged = stored.owners.every((owner) =>
    processIdentity(owner.pid)?.startTicks === owner.startTicks && holdsSocket(owner.pid, inodes));
  if (!unchanged) return report(await findOwners(), 'normal', 'PORT_OCCUPIER_CHANGED_OR_UNVERIFIED');
  const signal = stored.mode === 'force' ? 'SIGKILL' : 'SIGTERM';
  for (const owner of stored.owners) {
    try { process.kill(owner.pid, signal); } catch {}
  }
  const deadline = Date.now() + END_WAIT_MS;
  let found = await findOwners();
  while (found.occupied && Date.now() < deadline) {
    await sleep(200);
    found = await findOwners();
  }
  return report(found, 'force', found.occupied ? 'PORT_NORMAL_END_INCOMPLETE' : undefined);
}

const token = option('--confirmed-token');
answer(token ? await endConfirmedOwners(token) : report(await findOwners(), 'normal'));
