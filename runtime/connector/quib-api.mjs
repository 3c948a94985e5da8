// Stand-in companion interface under "/api/v1/quib/" on the runtime's TLS listener: the desktop
// access file with a fresh token and boot id per run, the "state" reply, display endpoints, the
// display lease with epochs and validity, operations with receipts, and a signed companion
// (quib-companion.mjs) in the state and renew replies and in the replica file.
import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { loadOrMakeCompanion } from './quib-companion.mjs';

const PROTOCOL = 'vessik.quib.v1';
const PREFIX = '/api/v1/quib/';
const LEASE_VALIDITY_MS = 6_000;          // the host accepts 1 to 10,000 ms
const RECEIPT_RETENTION_MS = 600_000;     // later polls are told the receipt expired
const MAX_BODY_BYTES = 65_536;
const OPERATION_ID = /^quib1_[0-9]{13}_[a-f0-9]{32}$/;
const ENDPOINT_ID = /^qep_[a-f0-9-]{36}$/;

export function startQuibInterface({ stateDir, identity, writePrivateAtomically }) {
  const quibDir = join(stateDir, 'quib-v1');
  mkdirSync(quibDir, { recursive: true, mode: 0o700 });
  const token = randomBytes(32).toString('base64url');   // 43 characters
  const bootId = `boot-${randomUUID()}`;
  writePrivateAtomically(join(quibDir, 'desktop-access.json'), JSON.stringify({
    protocol: PROTOCOL,
    token,
    hostDeviceId: identity.hostDeviceId,
    hostKeySha256: identity.hostKeySha256,
    bootId,
  }));
  const companion = loadOrMakeCompanion({ stateDir, identity, writePrivateAtomically });

  const endpoints = new Map();     // endpointId -> { name }
  const receipts = new Map();      // operationId -> { state, endpointId, atMs }
  let epoch = 0;
  let lease = null;                // { leaseId, endpointId, epoch, expiresAtMs }

  const identityFields = () => ({ protocol: PROTOCOL, hostDeviceId: identity.hostDeviceId, hostKeySha256: identity.hostKeySha256 });
  const expectedAuthorization = Buffer.from(`Bearer ${token}`);
  const authorised = (request) => {
    const given = Buffer.from(String(request.headers.authorization ?? ''));
    return given.length === expectedAuthorization.length && timingSafeEqual(given, expectedAuthorization);
  };
  const heldLease = (nowMs) => (lease && lease.expiresAtMs > nowMs ? lease : null);
  const leaseObject = (held, nowMs) => ({
    leaseId: held.leaseId,
    endpointId: held.endpointId,
    epoch: held.epoch,
    validForMs: Math.max(1, Math.min(LEASE_VALIDITY_MS, held.expiresAtMs - nowMs)),
  });
  const presence = (endpointId, nowMs) => {
    const held = heldLease(nowMs);
    return {
      mustHide: held !== null && held.endpointId !== endpointId,
      lease: held && held.endpointId === endpointId ? leaseObject(held, nowMs) : null,
      holderEndpointId: held ? held.endpointId : null,
      epoch,
    };
  };

  // Applies one operation envelope; the verdict becomes its receipt.
  const apply = (envelope, nowMs) => {
    const data = envelope.data;
    switch (envelope.kind) {
      case 'endpoint':
        if (typeof data.name !== 'string') return 'rejected';
        endpoints.set(envelope.endpointId, { name: data.name });
        return 'accepted';
      case 'acquire': {
        if (!endpoints.has(envelope.endpointId)) return 'rejected';
        if (heldLease(nowMs) && lease.endpointId !== envelope.endpointId) return 'rejected';
        if (data.expectedEpoch !== undefined && data.expectedEpoch !== epoch) return 'rejected';
        epoch += 1;
        lease = { leaseId: `lease-${randomUUID()}`, endpointId: envelope.endpointId, epoch, expiresAtMs: nowMs + LEASE_VALIDITY_MS };
        return 'accepted';
      }
      case 'life':
        if (typeof data.event?.kind !== 'string') return 'rejected';
        companion.appendLife({});
        return 'accepted';
      case 'release':
        if (heldLease(nowMs) && lease.endpointId === envelope.endpointId && data.leaseId === lease.leaseId) lease = null;
        return 'accepted';
      default:
        // Residence transfers need other devices, which only tests provide.
        return 'rejected';
    }
  };

  const reply = (response, status, object) => {
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify(object));
  };
  const failure = (response, status, code) => reply(response, status, { error: { code } });

  const handle = (request, response, body) => {
    const nowMs = Date.now();
    const url = new URL(request.url, 'https://127.0.0.1');
    const path = url.pathname.slice(PREFIX.length);
    const endpointId = url.searchParams.get('endpointId') ?? '';
    if (request.method === 'GET' && path === 'state') {
      reply(response, 200, { ...identityFields(), memoryBytesDeltaSupported: false, ...companion.replyFields(url.searchParams), presence: presence(endpointId, nowMs) });
      return;
    }
    if (request.method === 'POST' && path === 'renew') {
      const held = heldLease(nowMs);
      if (!body || !held || body.leaseId !== held.leaseId) {
        reply(response, 200, { ...identityFields(), ...companion.replyFields(url.searchParams), presence: { ...presence('', nowMs), mustHide: true, lease: null } });
        return;
      }
      held.expiresAtMs = nowMs + LEASE_VALIDITY_MS;
      reply(response, 200, { ...identityFields(), ...companion.replyFields(url.searchParams), presence: presence(held.endpointId, nowMs) });
      return;
    }
    const operation = /^operations\/([^/]+)$/.exec(path);
    if (!operation || !OPERATION_ID.test(operation[1])) return failure(response, 404, 'QUIB_NOT_FOUND');
    const operationId = operation[1];
    for (const [id, receipt] of receipts) if (nowMs - receipt.atMs > RECEIPT_RETENTION_MS) receipts.set(id, { ...receipt, expired: true });
    if (request.method === 'GET') {
      const receipt = receipts.get(operationId);
      if (!receipt || receipt.endpointId !== endpointId) return failure(response, 404, 'QUIB_OPERATION_NOT_FOUND');
      if (receipt.expired) return failure(response, 409, 'QUIB_OPERATION_EXPIRED');
      reply(response, 200, { ...identityFields(), receipt: { state: receipt.state, operationId } });
      return;
    }
    if (request.method !== 'POST' || !body) return failure(response, 400, 'QUIB_BAD_REQUEST');
    if (body.protocol !== PROTOCOL || body.operationId !== operationId || body.hostDeviceId !== identity.hostDeviceId ||
        typeof body.endpointId !== 'string' || !ENDPOINT_ID.test(body.endpointId) || typeof body.kind !== 'string' ||
        body.data === null || typeof body.data !== 'object' || Array.isArray(body.data))
      return failure(response, 400, 'QUIB_BAD_OPERATION');
    // The same operation id is applied once; a repeat gets the first receipt.
    if (!receipts.has(operationId)) receipts.set(operationId, { state: apply(body, nowMs), endpointId: body.endpointId, atMs: nowMs });
    const receipt = receipts.get(operationId);
    reply(response, 200, { ...identityFields(), receipt: { state: receipt.state, operationId }, presence: presence(body.endpointId, nowMs) });
  };

  // Answers requests under the prefix and returns true; anything else is left to the caller.
  return function serveQuib(request, response) {
    if (!request.url?.startsWith(PREFIX)) return false;
    if (!authorised(request)) {
      failure(response, 401, 'QUIB_UNAUTHORIZED');
      request.resume();
      return true;
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    request.on('end', () => {
      if (size > MAX_BODY_BYTES) return failure(response, 413, 'QUIB_BODY_TOO_LARGE');
      let body = null;
      if (size > 0) {
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          return failure(response, 400, 'QUIB_BAD_JSON');
        }
        if (body === null || typeof body !== 'object' || Array.isArray(body)) return failure(response, 400, 'QUIB_BAD_JSON');
      }
      handle(request, response, body);
    });
    return true;
  };
}
