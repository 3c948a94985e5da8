// The stand-in runtime's side of backup-recovery approval: the access file the host reads, a
// few pending requests and archives of its own, paged as the host asks, and approvals recorded
// in "backup-archive-local-v1/approvals.json". No key material exists here.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { closeSync, fsyncSync, mkdirSync, openSync, renameSync, rmSync, writeSync, chmodSync } from 'node:fs';
import { join } from 'node:path';

const PROTOCOL = 'vessik.archive-local.v1';
const ENDPOINT = '/api/v1/global-terminal/local-backup-recovery';
const CONSENT = 'confirm_new_backup_recovery_device';
const PAGE_SIZE = 2;
const MAX_BODY_BYTES = 16 * 1024;

function writePrivate(path, text) {
  const temporary = `${path}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`;
  const fd = openSync(temporary, 'wx', 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  try {
    renameSync(temporary, path);
  } catch (error) {
    rmSync(temporary, { force: true });
    throw error;
  }
}

function reply(response, status, body) {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(JSON.stringify(body));
}

export function createBackupRecovery({ stateDir, hostDeviceId }) {
  const folder = join(stateDir, 'backup-archive-local-v1');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  chmodSync(folder, 0o700);
  const generation = `gen-${randomBytes(8).toString('hex')}`;
  const token = randomBytes(32).toString('base64url');  // 43 characters
  writePrivate(join(folder, 'access.json'), JSON.stringify({ protocol: PROTOCOL, hostDeviceId, generation, token }));

  const code = () => String(randomBytes(4).readUInt32BE(0) % 1_000_000).padStart(6, '0');
  const requests = [1, 2].map((n) => ({
    operationId: `op-${randomBytes(6).toString('hex')}`,
    targetId: `target-${n}`,
    verificationCode: code(),
    state: 'pending',
  }));
  const archives = [
    { sourceAppId: 'app.vessik.mobile', archiveId: 'archive-main', revision: 'rev-3', committed: true },
    { sourceAppId: 'app.vessik.mobile', archiveId: 'archive-draft', revision: 'rev-4', committed: false },
  ];
  const approvals = [];

  const authorised = (request) => {
    const given = Buffer.from(String(request.headers['x-vessik-local-backup'] ?? ''));
    const expected = Buffer.from(token);
    return given.length === expected.length && timingSafeEqual(given, expected);
  };

  const list = (url, response) => {
    const kind = url.searchParams.get('kind');
    const after = url.searchParams.get('after') ?? '';
    if (kind !== 'requests' && kind !== 'archives') return reply(response, 400, { error: 'KIND_INVALID' });
    const items = kind === 'requests' ? requests.filter((entry) => entry.state === 'pending') : archives;
    const start = after === '' ? 0 : Number.parseInt(after, 10);
    if (!Number.isInteger(start) || start < 0) return reply(response, 400, { error: 'CURSOR_INVALID' });
    const end = Math.min(items.length, start + PAGE_SIZE);
    reply(response, 200, {
      hostDeviceId,
      generation,
      hasMore: end < items.length,
      nextAfter: String(end).padStart(8, '0'),
      [kind]: items.slice(start, end),
    });
  };

  const approve = (request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
      if (body.length > MAX_BODY_BYTES) request.destroy();
    });
    request.on('end', () => {
      let approval;
      try {
        approval = JSON.parse(body);
      } catch {
        return reply(response, 400, { error: 'BODY_INVALID' });
      }
      const keys = ['operationId', 'sourceAppId', 'archiveId', 'revision', 'verificationCode', 'consent'];
      if (typeof approval !== 'object' || approval === null || Object.keys(approval).join() !== keys.join() ||
          keys.some((key) => typeof approval[key] !== 'string') || approval.consent !== CONSENT) {
        return reply(response, 400, { error: 'APPROVAL_INVALID' });
      }
      const target = requests.find((entry) => entry.operationId === approval.operationId);
      const archive = archives.find((entry) => entry.sourceAppId === approval.sourceAppId &&
        entry.archiveId === approval.archiveId && entry.revision === approval.revision && entry.committed === true);
      if (!target || !archive || target.verificationCode !== approval.verificationCode) {
        return reply(response, 409, { error: 'APPROVAL_REFUSED' });
      }
      // The same pair again re-checks the grant already given; a different pair is refused.
      const granted = approvals.find((entry) => entry.operationId === approval.operationId);
      if (granted && (granted.archiveId !== approval.archiveId || granted.revision !== approval.revision)) {
        return reply(response, 409, { error: 'APPROVAL_CONFLICT' });
      }
      if (!granted) {
        approvals.push({ operationId: approval.operationId, sourceAppId: approval.sourceAppId,
          archiveId: approval.archiveId, revision: approval.revision, atMs: Date.now() });
        writePrivate(join(folder, 'approvals.json'), JSON.stringify(approvals));
      }
      target.state = 'approved';
      reply(response, 200, target);
    });
  };

  return {
    // True when the request was this endpoint's.
    handle(request, response) {
      const url = new URL(request.url ?? '/', 'https://127.0.0.1');
      if (url.pathname !== ENDPOINT) return false;
      if (!authorised(request)) {
        reply(response, 403, { error: 'FORBIDDEN' });
        return true;
      }
      if (request.method === 'GET') list(url, response);
      else if (request.method === 'POST') approve(request, response);
      else reply(response, 405, { error: 'METHOD_NOT_ALLOWED' });
      return true;
    },
  };
}
