// The stand-in's companion, signed with an authority key of its own ("quib-v1/authority-key.pem",
// 0600): the identity certificate, the residence ledger whose genesis names this runtime (its TLS
// host key) as birth holder, the signed life record, and the replica file "quib-v1/state.json".
// Records are signed over their JSON with sorted keys and no white space, as the host's ledger
// writer writes them; the host only ever checks the signed bytes.
import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const BLOCK = 'vessik.quib-residence.v2';
const IDENTITY = 'vessik.quib-identity.v1';
const LIFE = 'vessik.quib-life.v1';
const REPLICA = 'vessik.quib-state.v1';
const RECORD = 'vessik.quib.v1';
const COMPANION_ID = /^quib_[a-f0-9]{8}-(?:[a-f0-9]{4}-){3}[a-f0-9]{12}$/;
// Satiety counts 0 to 5: the host shows it out of 5 and lets the companion roam from 3.
const SATIETY_FULL = 5;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const fromB64 = (text) => Buffer.from(text, 'base64');

// Sorted keys, "/" unescaped, no white space; absent members are left out.
export function canonical(value) {
  if (typeof value === 'number' && !Number.isFinite(value)) throw new Error('non-finite number');
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function signBytes(payload, privateKey) {
  const signature = sign('sha256', payload, { key: privateKey, dsaEncoding: 'der' });
  return { payloadB64: b64(payload), signatureB64: b64(signature) };
}
const signRecord = (record, privateKey) => signBytes(Buffer.from(canonical(record), 'utf8'), privateKey);
const payloadOf = (blob) => fromB64(blob.payloadB64);
const spkiOf = (privateKey) => createPublicKey(privateKey).export({ type: 'spki', format: 'der' });

function loadOrMakeAuthority(path, writePrivateAtomically) {
  try {
    const key = createPrivateKey(readFileSync(path, 'utf8'));
    if (key.asymmetricKeyType === 'ec' && key.asymmetricKeyDetails?.namedCurve === 'prime256v1') return key;
  } catch {
    // Missing or unreadable: a new authority, and with it a new companion.
  }
  const { privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  writePrivateAtomically(path, privateKey.export({ type: 'pkcs8', format: 'pem' }));
  return privateKey;
}

// The companion of the replica file when this authority and this host made it.
function readReplica(path, identity, authoritySpki) {
  try {
    const envelope = JSON.parse(readFileSync(path, 'utf8'));
    const record = envelope?.data;
    if (envelope.protocol !== REPLICA || record?.protocol !== RECORD) return null;
    if (record.hostDeviceId !== identity.hostDeviceId || record.hostKeySha256 !== identity.hostKeySha256) return null;
    const id = record.identity;
    if (id?.authority?.publicKeySPKI !== b64(authoritySpki) || !COMPANION_ID.test(id.quibId ?? '')) return null;
    const ledger = record.residence;
    if (!ledger || !Array.isArray(ledger.entries) || typeof ledger.lifeB64 !== 'string') return null;
    return { identityRecord: id, ledger };
  } catch {
    return null;
  }
}

export function loadOrMakeCompanion({ stateDir, identity, writePrivateAtomically }) {
  const quibDir = join(stateDir, 'quib-v1');
  const replicaPath = join(quibDir, 'state.json');
  const authority = loadOrMakeAuthority(join(quibDir, 'authority-key.pem'), writePrivateAtomically);
  const authoritySpki = spkiOf(authority);
  // This runtime holds the companion under its TLS host key, the key the access file names.
  const holderKey = createPrivateKey(identity.keyPem);
  const holderSpki = spkiOf(holderKey);
  if (sha256(holderSpki) !== identity.hostKeySha256) throw new Error('host key does not match its hash');

  let identityRecord;
  let ledger;
  const kept = readReplica(replicaPath, identity, authoritySpki);
  if (kept) {
    ({ identityRecord, ledger } = kept);
  } else {
    const createdAtMs = Date.now();
    identityRecord = {
      protocol: IDENTITY,
      quibId: `quib_${randomUUID()}`,
      createdAtMs,
      authority: { hostDeviceId: identity.hostDeviceId, hostKeySha256: sha256(authoritySpki), publicKeySPKI: b64(authoritySpki) },
    };
    const life = Buffer.from(canonical({ stage: 'quib', hatchedAt: createdAtMs, honey: 0, satiety: SATIETY_FULL }), 'utf8');
    const memories = Buffer.from('[]', 'utf8');
    const birthHolder = { id: `qer_${identity.hostKeySha256}`, kind: 'connector', name: 'Connector', publicKeySPKI: b64(holderSpki) };
    const genesis = signRecord({
      protocol: BLOCK, kind: 'genesis', quibId: identityRecord.quibId, height: 0, epoch: 1, atMs: createdAtMs,
      holder: birthHolder, lifeHash: sha256(life), memoriesHash: sha256(memories),
    }, authority);
    ledger = { genesis, entries: [], lifeB64: b64(life), memoriesB64: b64(memories) };
  }
  const quibId = identityRecord.quibId;
  const certificate = signRecord(identityRecord, authority);

  const blockAt = (height) => (height === 0 ? ledger.genesis : ledger.entries[height - 1]);
  const headBlock = () => JSON.parse(payloadOf(blockAt(ledger.entries.length)).toString('utf8'));
  const hashAt = (height) => sha256(payloadOf(blockAt(height)));
  const life = () => JSON.parse(fromB64(ledger.lifeB64).toString('utf8'));
  // The life record carries the ledger's life; its version follows the ledger height.
  const signedLife = () => signRecord({ protocol: LIFE, quibId, version: ledger.entries.length, state: life() }, authority);

  const writeReplica = () => writePrivateAtomically(replicaPath, JSON.stringify({
    protocol: REPLICA,
    data: { protocol: RECORD, hostDeviceId: identity.hostDeviceId, hostKeySha256: identity.hostKeySha256, identity: identityRecord, certificate, residence: ledger },
  }));
  writeReplica();

  const companion = {
    quibId,
    // The companion members of a reply. A host that names the height and head hash it holds
    // gets only the blocks above them (the compact form, documents whole).
    replyFields(searchParams) {
      let residence = ledger;
      const height = Number(searchParams?.get('residenceHeight'));
      const hash = searchParams?.get('residenceHash');
      if (Number.isSafeInteger(height) && height >= 0 && height <= ledger.entries.length && hash === hashAt(height))
        residence = { ...ledger, entries: ledger.entries.slice(height), baseHeight: height, baseHash: hash };
      return { identityState: 'ready', certificate, residence, signedLife: signedLife() };
    },
    // One more life block, signed by this runtime as the holder.
    appendLife(change) {
      const head = headBlock();
      const nextLife = Buffer.from(canonical({ ...life(), ...change }), 'utf8');
      const memories = fromB64(ledger.memoriesB64);
      const block = signRecord({
        protocol: BLOCK, kind: 'life', quibId, height: head.height + 1, epoch: head.epoch, atMs: Math.max(head.atMs, Date.now()),
        prev: hashAt(ledger.entries.length), lifeHash: sha256(nextLife), memoriesHash: sha256(memories),
      }, holderKey);
      ledger = { ...ledger, entries: [...ledger.entries, block], lifeB64: b64(nextLife) };
      writeReplica();
    },
  };
  // A companion kept from an earlier stand-in may carry a satiety off that scale.
  const { satiety } = life();
  if (!Number.isInteger(satiety) || satiety < 0 || satiety > SATIETY_FULL)
    companion.appendLife({ satiety: Number.isInteger(satiety) && satiety < 0 ? 0 : SATIETY_FULL });
  return companion;
}
