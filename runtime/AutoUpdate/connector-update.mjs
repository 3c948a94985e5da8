// Stand-in update script: finds releases in a local release folder, copies a package into
// "connector-updates-v1" of the state directory and checks it against the folder's index.
//
//   node connector-update.mjs --state DIR --current-build N --action check|download|verify
//                             [--target-build N]
//
// The release folder is named by the environment variable VESSIK_UPDATE_RELEASES (an absolute
// path). It holds "releases.json":
//   {"releases": [{"build": 120, "version": "1.2.0", "file": "connector-120.tar",
//                  "sha256": "<64 hex>", "bytes": 123, "notes": {"zh": "...", "en": "..."}}]}
// and the package files beside it. Without the variable no release is ever offered.
//
// Prints exactly one JSON object: {"state": "current" | "available" | "ready" | "failed",
// "release"?, "reasonCode"?, "file"?}; exit status 0, or 1 with state "failed".
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const FOLDER = 'connector-updates-v1';
const INDEX = 'releases.json';
const INDEX_MAX = 1 << 20;
const PACKAGE = /^update-[0-9]+-[a-f0-9-]+\.pkg$/;

class Refusal extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined || !['--state', '--current-build', '--action', '--target-build'].includes(key))
      throw new Refusal('UPDATE_ARGUMENTS_INVALID');
    options[key.slice(2)] = value;
  }
  const build = (text) => {
    if (text === undefined) return undefined;
    if (!/^[0-9]{1,18}$/.test(text)) throw new Refusal('UPDATE_ARGUMENTS_INVALID');
    return Number(text);
  };
  if (!options.state || !path.isAbsolute(options.state)) throw new Refusal('UPDATE_ARGUMENTS_INVALID');
  if (!['check', 'download', 'verify'].includes(options.action)) throw new Refusal('UPDATE_ARGUMENTS_INVALID');
  return {
    state: options.state,
    action: options.action,
    current: build(options['current-build']) ?? 0,
    target: build(options['target-build']),
  };
}

// The index, every entry checked; an entry that breaks a rule refuses the whole index.
function readIndex(folder) {
  let text;
  try {
    const stat = fs.statSync(path.join(folder, INDEX));
    if (!stat.isFile() || stat.size > INDEX_MAX) throw new Refusal('UPDATE_SOURCE_INVALID');
    text = fs.readFileSync(path.join(folder, INDEX), 'utf8');
  } catch (error) {
    if (error instanceof Refusal) throw error;
    throw new Refusal('UPDATE_SOURCE_UNAVAILABLE');
  }
  let index;
  try {
    index = JSON.parse(text);
  } catch {
    throw new Refusal('UPDATE_SOURCE_INVALID');
  }
  if (!index || typeof index !== 'object' || !Array.isArray(index.releases)) throw new Refusal('UPDATE_SOURCE_INVALID');
  return index.releases.map((entry) => {
    const ok =
      entry && typeof entry === 'object' &&
      Number.isSafeInteger(entry.build) && entry.build > 0 &&
      typeof entry.version === 'string' && entry.version.length > 0 && entry.version.length <= 64 &&
      typeof entry.file === 'string' && /^[A-Za-z0-9._-]{1,128}$/.test(entry.file) && !entry.file.startsWith('.') &&
      typeof entry.sha256 === 'string' && /^[0-9a-f]{64}$/.test(entry.sha256) &&
      Number.isSafeInteger(entry.bytes) && entry.bytes > 0 &&
      entry.notes && typeof entry.notes === 'object' && !Array.isArray(entry.notes) &&
      Object.values(entry.notes).every((note) => typeof note === 'string');
    if (!ok) throw new Refusal('UPDATE_SOURCE_INVALID');
    return entry;
  });
}

const offered = (entry) => ({ build: entry.build, version: entry.version, bytes: entry.bytes, notes: entry.notes });

function sha256Of(file) {
  const hash = createHash('sha256');
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  try {
    const buffer = Buffer.alloc(1 << 16);
    let read;
    while ((read = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0) hash.update(buffer.subarray(0, read));
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

function writePrivate(file, text) {
  const temporary = `${file}.${randomBytes(6).toString('hex')}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600, flag: 'wx' });
  fs.renameSync(temporary, file);
}

function readPending(cache) {
  try {
    const pending = JSON.parse(fs.readFileSync(path.join(cache, 'pending.json'), 'utf8'));
    if (Number.isSafeInteger(pending.build) && typeof pending.file === 'string' && PACKAGE.test(pending.file) &&
        typeof pending.sha256 === 'string')
      return pending;
  } catch {}
  return undefined;
}

function main() {
  const started = Date.now();
  let request;
  const diagnostic = { state: 'failed', checkedAtMs: started };
  const finish = (answer, status) => {
    process.stdout.write(JSON.stringify(answer));
    process.exitCode = status;
  };
  try {
    request = parseArguments(process.argv.slice(2));
  } catch (error) {
    finish({ state: 'failed', reasonCode: error.code ?? 'UPDATE_ARGUMENTS_INVALID' }, 1);
    return;
  }
  const cache = path.join(request.state, FOLDER);
  const record = (answer) => {
    diagnostic.state = answer.state;
    if (answer.release) diagnostic.build = answer.release.build;
    if (answer.reasonCode) {
      diagnostic.reasonCode = answer.reasonCode;
      diagnostic.lastFailure = { reasonCode: answer.reasonCode, atMs: Date.now() };
    }
    try {
      writePrivate(path.join(cache, 'diagnostic.json'), JSON.stringify(diagnostic));
    } catch {}
  };
  try {
    const answer = step(request, cache, diagnostic);
    record(answer);
    finish(answer, 0);
  } catch (error) {
    const code = error instanceof Refusal ? error.code : 'UPDATE_SCRIPT_FAILED';
    const answer = { state: 'failed', reasonCode: code };
    record(answer);
    finish(answer, 1);
  }
}

function step(request, cache, diagnostic) {
  const source = process.env.VESSIK_UPDATE_RELEASES;
  if (!source) return { state: 'current' };  // no release folder: nothing is ever offered
  if (!path.isAbsolute(source)) throw new Refusal('UPDATE_SOURCE_UNAVAILABLE');
  const releases = readIndex(source);
  const newest = releases.filter((entry) => entry.build > request.current).sort((a, b) => b.build - a.build)[0];
  diagnostic.highestBuild = releases.reduce((highest, entry) => Math.max(highest, entry.build), 0);

  if (request.action === 'check') {
    if (!newest) return { state: 'current' };
    const pending = readPending(cache);
    if (pending && pending.build === newest.build && pending.sha256 === newest.sha256 &&
        fs.existsSync(path.join(cache, pending.file)))
      return { state: 'ready', release: offered(newest) };
    return { state: 'available', release: offered(newest) };
  }

  const wanted = request.target === undefined ? newest : releases.find((entry) => entry.build === request.target);
  if (!wanted || wanted.build <= request.current) throw new Refusal('UPDATE_RELEASE_UNAVAILABLE');

  if (request.action === 'download') {
    const origin = path.join(source, wanted.file);
    let stat;
    try {
      stat = fs.lstatSync(origin);
    } catch {
      throw new Refusal('UPDATE_DOWNLOAD_FAILED');
    }
    if (!stat.isFile() || stat.size !== wanted.bytes) throw new Refusal('UPDATE_PACKAGE_INVALID');
    const free = fs.statfsSync(cache);
    if (BigInt(free.bavail) * BigInt(free.bsize) < BigInt(wanted.bytes) * 2n) throw new Refusal('UPDATE_INSUFFICIENT_SPACE');
    const name = `update-${wanted.build}-${randomBytes(8).toString('hex')}.pkg`;
    const temporary = path.join(cache, `.${name}.part`);
    try {
      fs.copyFileSync(origin, temporary, fs.constants.COPYFILE_EXCL);
      fs.chmodSync(temporary, 0o600);
    } catch (error) {
      fs.rmSync(temporary, { force: true });
      throw new Refusal(error.code === 'ENOSPC' ? 'UPDATE_INSUFFICIENT_SPACE' : 'UPDATE_DOWNLOAD_FAILED');
    }
    if (sha256Of(temporary) !== wanted.sha256) {
      fs.rmSync(temporary, { force: true });
      throw new Refusal('UPDATE_SIGNATURE_INVALID');
    }
    fs.renameSync(temporary, path.join(cache, name));
    // Earlier packages of this cache are replaced by the new one.
    let removed = 0;
    for (const entry of fs.readdirSync(cache))
      if (PACKAGE.test(entry) && entry !== name) {
        fs.rmSync(path.join(cache, entry), { force: true });
        removed += 1;
      }
    diagnostic.cleanupRemoved = removed;
    writePrivate(path.join(cache, 'pending.json'), JSON.stringify({ build: wanted.build, file: name, sha256: wanted.sha256 }));
    return { state: 'ready', release: offered(wanted) };
  }

  // verify: the pending package must still be the release's bytes.
  const pending = readPending(cache);
  if (!pending || pending.build !== wanted.build) throw new Refusal('UPDATE_PENDING_MISSING');
  const file = path.join(cache, pending.file);
  let digest;
  try {
    digest = sha256Of(file);
  } catch {
    throw new Refusal('UPDATE_PENDING_MISSING');
  }
  if (digest !== wanted.sha256) throw new Refusal('UPDATE_SIGNATURE_INVALID');
  return { state: 'ready', release: offered(wanted), file };
}

main();
