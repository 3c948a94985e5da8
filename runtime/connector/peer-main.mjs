// Stand-in peer runtime: keeps a TLS listener on the listen port and publishes the desktop
// status with a one-time pairing invitation. Started by solotoken with the runtime lock held;
// standard output and error are the runtime log.
import { createHash, generateKeyPairSync, randomBytes, randomUUID, sign, createPrivateKey, X509Certificate } from 'node:crypto';
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import { createServer } from 'node:https';
import { isIPv6 } from 'node:net';
import { hostname, networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { runtimeVersion, signalHost } from './peer-build-config.mjs';
import { createBackupRecovery } from './backup-recovery-v1.mjs';
import { startQuibInterface } from './quib-api.mjs';
import { startComputerJobs } from './computer-jobs-v1.mjs';
import { startTerminalSessions } from './terminal-sessions-v1.mjs';

const STATUS_PROTOCOL = 'vessik.connector-desktop.status.v1';
const PAIRING_PROTOCOL = 'vessik.peer-ipv6-pairing.v1';
const DISCOVERY_PROTOCOL = 'vessik.peer-discovery.v1';
const TRANSPORT = 'ipv6_tls_direct';
const STATUS_INTERVAL_MS = 5_000;        // the host refuses a record older than 15 s
const STATUS_VALIDITY_MS = 15_000;
const INVITATION_LIFETIME_MS = 600_000;  // the host accepts at most 15 minutes ahead
const INVITATION_RENEW_MS = 120_000;     // replace it while it still has this much left
const MAX_CANDIDATES = 16;               // keeps the payload within one QR symbol
const DEFAULT_PORT = 10444;

function fail(code, exitStatus = 2) {
  process.stderr.write(`${code}\n`);
  process.exit(exitStatus);
}

// ---- environment ----

if (process.env.VESSIK_PEER_INSTANCE_LOCK !== '1') fail('PEER_RUNTIME_LOCK_REQUIRED');
const stateDir = process.env.VESSIK_STATE_DIR ?? '';
if (!stateDir.startsWith('/')) fail('PEER_STATE_DIR_REQUIRED');
const portText = process.env.VESSIK_PEER_LISTEN_PORT ?? String(DEFAULT_PORT);
if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535) fail('PEER_LISTEN_PORT_INVALID');
const listenPort = Number(portText);

const peerDir = join(stateDir, 'peer-direct-v1');
const desktopDir = join(peerDir, 'desktop');
const tlsDir = join(peerDir, 'tls-current');
const statusPath = join(desktopDir, 'status.json');

// ---- private files ----

function writePrivateAtomically(path, text) {
  const temporary = `${path}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`;
  const fd = openSync(temporary, 'wx', 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } catch (error) {
    closeSync(fd);
    rmSync(temporary, { force: true });
    throw error;
  }
  closeSync(fd);
  try {
    renameSync(temporary, path);
  } catch (error) {
    rmSync(temporary, { force: true });
    throw error;
  }
}

function makePrivateFolder(path) {
  mkdirSync(path, { recursive: true, mode: 0o700 });
}

// ---- self-signed P-256 certificate (DER by hand: the standard library only parses X.509) ----

function derLength(length) {
  if (length < 0x80) return Buffer.from([length]);
  const bytes = [];
  for (let rest = length; rest > 0; rest = Math.floor(rest / 256)) bytes.unshift(rest & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}
const der = (tag, ...parts) => {
  const content = Buffer.concat(parts);
  return Buffer.concat([Buffer.from([tag]), derLength(content.length), content]);
};
const derSequence = (...parts) => der(0x30, ...parts);
function derOid(text) {
  const [first, second, ...rest] = text.split('.').map(Number);
  const bytes = [40 * first + second];
  for (const arc of rest) {
    const chunk = [arc & 0x7f];
    for (let value = arc >>> 7; value > 0; value >>>= 7) chunk.unshift(0x80 | (value & 0x7f));
    bytes.push(...chunk);
  }
  return der(0x06, Buffer.from(bytes));
}
function derTime(date) {
  const iso = date.toISOString().replace(/[-:T]/g, '').slice(0, 14) + 'Z';  // YYYYMMDDHHMMSSZ
  return date.getUTCFullYear() < 2050 ? der(0x17, Buffer.from(iso.slice(2))) : der(0x18, Buffer.from(iso));
}
function derName(commonName) {
  return derSequence(der(0x31, derSequence(derOid('2.5.4.3'), der(0x0c, Buffer.from(commonName, 'utf8')))));
}

function makeCertificate() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const serial = randomBytes(16);
  serial[0] = (serial[0] & 0x7f) | 0x01;  // positive and without a leading zero byte
  const ecdsaWithSha256 = derSequence(derOid('1.2.840.10045.4.3.2'));
  const name = derName('Vessik Connector peer');
  const now = Date.now();
  const tbs = derSequence(
    der(0xa0, der(0x02, Buffer.from([2]))),  // version 3
    der(0x02, serial),
    ecdsaWithSha256,
    name,
    derSequence(derTime(new Date(now - 86_400_000)), derTime(new Date(now + 10 * 365 * 86_400_000))),
    name,
    publicKey.export({ type: 'spki', format: 'der' }),
  );
  const signature = sign('sha256', tbs, privateKey);
  const certificate = derSequence(tbs, ecdsaWithSha256, der(0x03, Buffer.from([0]), signature));
  const pem = `-----BEGIN CERTIFICATE-----\n${certificate.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
  return { keyPem: privateKey.export({ type: 'pkcs8', format: 'pem' }), certPem: pem };
}

// The current certificate is kept across restarts so that the host's pin stays valid.
function loadOrMakeIdentity() {
  makePrivateFolder(tlsDir);
  const keyPath = join(tlsDir, 'key.pem');
  const certPath = join(tlsDir, 'cert.pem');
  let keyPem;
  let certPem;
  try {
    keyPem = readFileSync(keyPath, 'utf8');
    certPem = readFileSync(certPath, 'utf8');
    if (!new X509Certificate(certPem).checkPrivateKey(createPrivateKey(keyPem))) throw new Error('mismatch');
  } catch {
    ({ keyPem, certPem } = makeCertificate());
    writePrivateAtomically(keyPath, keyPem);
    writePrivateAtomically(certPath, certPem);
  }
  const x509 = new X509Certificate(certPem);
  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
  const hostKeySha256 = sha256(x509.publicKey.export({ type: 'spki', format: 'der' }));
  return {
    keyPem,
    certPem,
    hostKeySha256,
    certificateSha256: sha256(x509.raw),
    hostDeviceId: `hd_${hostKeySha256.slice(0, 32)}`,
  };
}

// ---- public IPv6 addresses (the host applies the same rule) ----

function ipv6Groups(text) {
  if (!isIPv6(text)) return null;
  const parts = (piece) => (piece === '' ? [] : piece.split(':').flatMap((part) => {
    if (!part.includes('.')) return [parseInt(part, 16)];
    const [a, b, c, d] = part.split('.').map(Number);
    return [(a << 8) | b, (c << 8) | d];
  }));
  const double = text.indexOf('::');
  if (double < 0) return parts(text);
  const head = parts(text.slice(0, double));
  const tail = parts(text.slice(double + 2));
  return [...head, ...Array(8 - head.length - tail.length).fill(0), ...tail];
}

function canonicalPublicIPv6(text) {
  if (text.includes('%')) return null;
  const groups = ipv6Groups(text);
  if (!groups || groups.length !== 8) return null;
  const [first, second] = groups;
  if ((first & 0xe000) !== 0x2000) return null;
  if (first === 0x3fff || first === 0x2002) return null;
  if (first === 0x2001 && [0x0, 0x2, 0x10, 0x20, 0xdb8].includes(second)) return null;
  let bestStart = -1;
  let bestLength = 1;
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) { i += 1; continue; }
    let j = i;
    while (j < 8 && groups[j] === 0) j += 1;
    if (j - i > bestLength) { bestStart = i; bestLength = j - i; }
    i = j;
  }
  const hex = groups.map((group) => group.toString(16));
  if (bestStart < 0) return hex.join(':');
  return `${hex.slice(0, bestStart).join(':')}::${hex.slice(bestStart + bestLength).join(':')}`;
}

function publicIPv6Candidates() {
  const found = new Set();
  for (const [name, addresses] of Object.entries(networkInterfaces())) {
    if (/^(utun|tun|tap|lo[0-9]*|docker|veth|bridge|vmnet)/.test(name)) continue;
    for (const address of addresses ?? []) {
      if (address.internal || address.family !== 'IPv6') continue;
      const canonical = canonicalPublicIPv6(address.address);
      if (canonical) found.add(canonical);
    }
  }
  return [...found].sort();
}

// ---- pairing invitation ----

function makeInvitation(identity, nowMs) {
  const candidates = publicIPv6Candidates().slice(0, MAX_CANDIDATES);
  const invitation = {
    protocol: PAIRING_PROTOCOL,
    transport: TRANSPORT,
    hostDeviceId: identity.hostDeviceId,
    hostKeySha256: identity.hostKeySha256,
    certificateSha256: identity.certificateSha256,
    port: listenPort,
    candidates,
    invitationId: `inv-${randomUUID()}`,
    token: randomBytes(32).toString('base64url'),
    expiresAtMs: nowMs + INVITATION_LIFETIME_MS,
  };
  if (candidates.length === 0) {
    invitation.remoteDiscovery = {
      protocol: DISCOVERY_PROTOCOL,
      signalingURL: `wss://${signalHost}:10443/vessik/peer-signal/v1`,
      capability: randomBytes(32).toString('base64url'),
      iceServers: [],
      relayURL: `wss://${signalHost}:10443/vessik/peer-relay/v1`,
    };
  }
  const payload = `vessik://peer-bind/${Buffer.from(JSON.stringify(invitation), 'utf8').toString('base64url')}`;
  return { payload, expiresAtMs: invitation.expiresAtMs, candidateCount: candidates.length };
}

// ---- status ----

function hostDisplayName() {
  const name = hostname();
  return /^[A-Za-z0-9][A-Za-z0-9._-]{0,119}$/.test(name) ? name : 'Vessik Connector';
}

function main() {
  makePrivateFolder(desktopDir);
  startComputerJobs(stateDir, (line) => process.stdout.write(`${line}\n`));
  startTerminalSessions(stateDir, (line) => process.stdout.write(`${line}\n`));
  const identity = loadOrMakeIdentity();
  const generation = `gen-${randomUUID()}`;
  let pairing = null;
  let timer = null;

  const publish = () => {
    const nowMs = Date.now();
    if (!pairing || pairing.expiresAtMs - nowMs < INVITATION_RENEW_MS) pairing = makeInvitation(identity, nowMs);
    const status = {
      protocol: STATUS_PROTOCOL,
      generation,
      runtimeVersion,
      pid: process.pid,
      generatedAtMs: nowMs,
      validUntilMs: nowMs + STATUS_VALIDITY_MS,
      transport: TRANSPORT,
      publicCoordinatorRequired: false,
      systemVPNRequired: false,
      listenerRunning: true,
      listenPort,
      hostDeviceId: identity.hostDeviceId,
      hostKeySha256: identity.hostKeySha256,
      globalIPv6CandidateCount: pairing.candidateCount,
      pairing: { payload: pairing.payload, expiresAtMs: pairing.expiresAtMs },
      bindings: { hostDeviceId: identity.hostDeviceId, hostName: hostDisplayName(), pairedDeviceCount: 0, devices: [] },
    };
    try {
      writePrivateAtomically(statusPath, JSON.stringify(status));
    } catch (error) {
      process.stderr.write(`PEER_STATUS_WRITE_FAILED ${error.code ?? ''}\n`);
    }
  };

  const backupRecovery = createBackupRecovery({ stateDir, hostDeviceId: identity.hostDeviceId });
  const serveQuib = startQuibInterface({ stateDir, identity, writePrivateAtomically });
  const server = createServer({ key: identity.keyPem, cert: identity.certPem }, (request, response) => {
    if (backupRecovery.handle(request, response)) return;
    if (serveQuib(request, response)) return;
    response.writeHead(404, { 'content-type': 'application/json' });
    response.end('{"error":"NOT_FOUND"}');
  });

  const listen = (host) => server.listen({ port: listenPort, host, ipv6Only: false, exclusive: true });
  server.on('error', (error) => {
    if (error.code === 'EADDRINUSE') fail('EADDRINUSE', 1);
    // Without IPv6 in this system the listener still serves the local interface.
    if (!server.listening && (error.code === 'EAFNOSUPPORT' || error.code === 'EADDRNOTAVAIL') && error.address === '::') {
      listen('0.0.0.0');
      return;
    }
    fail(`PEER_LISTEN_FAILED ${error.code ?? ''}`, 12);
  });
  server.on('listening', () => {
    process.stdout.write(`peer runtime ${generation} listening on port ${listenPort}\n`);
    publish();
    timer = setInterval(publish, STATUS_INTERVAL_MS);
  });

  const stop = (exitStatus) => {
    // The status file, certificate and log stay; a stale status names a dead pid.
    if (timer) clearInterval(timer);
    server.close();
    process.exit(exitStatus);
  };
  process.on('SIGINT', () => stop(130));
  process.on('SIGTERM', () => stop(143));

  listen('::');
}

process.on('uncaughtException', (error) => {
  process.stderr.write(`PEER_RUNTIME_FAILED ${error?.code ?? error?.name ?? ''}\n`);
  process.exit(12);
});

main();
