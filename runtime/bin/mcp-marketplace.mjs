#!/usr/bin/env node
// Stand-in for the runtime's marketplace script: answers every operation from a small built-in
// catalogue and keeps the installed servers in "mcp-marketplace-v1/installed.json" in the state
// directory. No network. Success: {"ok":true,"value":...} on stdout, exit 0. Failure:
// {"code":"MCP_..."} on stderr, exit 1.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

class Refusal extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const PAGE_SIZE = 4;

const apiKey = (label) => ({ key: 'apiKey', label, description: 'Issued by the provider; kept only as a digest here.', required: true, secret: true, default: '' });

const CATALOGUE = [
  {
    id: 'io.vessik.sample/weather', name: 'weather', title: 'Weather', version: '1.2.0',
    description: 'Current conditions and forecasts for a place.',
    choices: [{ kind: 'remote', index: 0, label: 'Hosted service', supported: true }],
    fields: [apiKey('API key'), { key: 'units', label: 'Units', description: 'metric or imperial', required: false, secret: false, default: 'metric' }],
  },
  {
    id: 'io.vessik.sample/notes', name: 'notes', title: 'Notes', version: '0.4.1',
    description: 'Reads and writes plain-text notes in a folder of this host.',
    choices: [{ kind: 'npm', index: 0, label: 'Local package', supported: true }, { kind: 'remote', index: 1, label: 'Hosted service', supported: true }],
    fields: [{ key: 'folder', label: 'Folder', description: 'Where the notes are kept.', required: false, secret: false, default: '~/Notes' }],
  },
  {
    id: 'io.vessik.sample/calendar', name: 'calendar', title: 'Calendar', version: '2.0.0',
    description: 'Lists and creates events in a calendar account.',
    choices: [{ kind: 'remote', index: 0, label: 'Hosted service', supported: true }],
    fields: [apiKey('Access token')],
  },
  {
    id: 'io.vessik.sample/clock', name: 'clock', title: 'Clock', version: '1.0.0',
    description: 'Tells the time in any time zone.',
    choices: [{ kind: 'remote', index: 0, label: 'Hosted service', supported: true }],
    fields: [],
  },
  {
    id: 'io.vessik.sample/search', name: 'search', title: 'Web Search', version: '3.1.0',
    description: 'Searches the web through a provider account.',
    choices: [{ kind: 'remote', index: 0, label: 'Hosted service', supported: true }],
    fields: [apiKey('API key')],
  },
  {
    id: 'io.vessik.sample/files', name: 'files', title: 'Files', version: '0.9.0',
    description: 'Local file access for one folder; needs npm on this host.',
    choices: [{ kind: 'npm', index: 0, label: 'Local package', supported: true }],
    fields: [],
  },
];

const digestOf = (server) =>
  createHash('sha256').update(JSON.stringify([server.id, server.name, server.version, server.choices])).digest('hex');

const entryOf = (server) => ({
  id: server.id, name: server.name, title: server.title, version: server.version,
  description: server.description, recordDigest: digestOf(server), choices: server.choices,
});

function parseArguments(argv) {
  const [operation, ...rest] = argv;
  const options = {};
  for (let i = 0; i < rest.length; i += 2) {
    const name = rest[i];
    if (!['--state-directory', '--app', '--id'].includes(name) || i + 1 >= rest.length) throw new Refusal('MCP_BAD_COMMAND_LINE');
    options[name.slice(2)] = rest[i + 1];
  }
  if (!operation || !options['state-directory'] || !options.app) throw new Refusal('MCP_BAD_COMMAND_LINE');
  if (options.app !== 'dorvo') throw new Refusal('MCP_APP_UNSUPPORTED');
  return { operation, stateDirectory: options['state-directory'], id: options.id };
}

function readRequest() {
  let text;
  try {
    text = fs.readFileSync(0, 'utf8');
  } catch {
    throw new Refusal('MCP_BAD_REQUEST');
  }
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    throw new Refusal('MCP_BAD_REQUEST');
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) throw new Refusal('MCP_BAD_REQUEST');
  return request;
}

const requireString = (request, key) => {
  if (typeof request[key] !== 'string') throw new Refusal('MCP_BAD_REQUEST');
  return request[key];
};

class Store {
  constructor(stateDirectory) {
    this.folder = path.join(stateDirectory, 'mcp-marketplace-v1');
    this.file = path.join(this.folder, 'installed.json');
    this.lockFile = path.join(this.folder, 'operation.lock');
  }

  // One operation at a time across processes; a lock left by a process that is gone is taken over.
  lock() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    for (let attempt = 0; attempt < 2; attempt += 1) {
      try {
        const fd = fs.openSync(this.lockFile, 'wx', 0o600);
        fs.writeSync(fd, String(process.pid));
        fs.closeSync(fd);
        return;
      } catch (error) {
        if (error.code !== 'EEXIST') throw new Refusal('MCP_STATE_UNAVAILABLE');
      }
      const holder = Number.parseInt(fs.readFileSync(this.lockFile, 'utf8'), 10);
      if (Number.isInteger(holder) && holder > 0 && isAlive(holder)) throw new Refusal('MCP_OPERATION_BUSY');
      fs.rmSync(this.lockFile, { force: true });
    }
    throw new Refusal('MCP_OPERATION_BUSY');
  }

  unlock() {
    fs.rmSync(this.lockFile, { force: true });
  }

  load() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (error) {
      if (error.code === 'ENOENT') return [];
      throw new Refusal('MCP_STATE_UNAVAILABLE');
    }
    try {
      const records = JSON.parse(text);
      if (!Array.isArray(records)) throw new Error('not a list');
      return records;
    } catch {
      throw new Refusal('MCP_STATE_UNAVAILABLE');
    }
  }

  save(records) {
    const temporary = `${this.file}.${process.pid}.tmp`;
    const fd = fs.openSync(temporary, 'w', 0o600);
    try {
      fs.writeSync(fd, `${JSON.stringify(records, null, 2)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, this.file);
  }
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

const catalogueServer = (name) => CATALOGUE.find((server) => server.name === name);

const hasValue = (record, field) => Object.prototype.hasOwnProperty.call(record.values, field.key);
const needsConfiguration = (record) => catalogueServer(record.name).fields.some((field) => field.required && !hasValue(record, field));

function installationOf(record) {
  const server = catalogueServer(record.name);
  return {
    id: record.id, title: server.title, version: record.version, name: record.name,
    enabled: record.enabled, status: record.status,
    // Stored values come back as defaults, secrets never.
    fields: server.fields.map((field) => ({
      ...field,
      default: field.secret || !hasValue(record, field) ? field.default : record.values[field.key],
    })),
  };
}

function npmAvailable() {
  return (process.env.PATH || '').split(path.delimiter).some((folder) => {
    try {
      fs.accessSync(path.join(folder || '.', 'npm'), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

function findRecord(records, id) {
  const record = records.find((candidate) => candidate.id === id);
  if (!record || record.status !== 'installed') throw new Refusal('MCP_NOT_INSTALLED');
  return record;
}

const operations = {
  list(store) {
    return store.load().map(installationOf);
  },

  catalogue(store, request) {
    const search = requireString(request, 'search').trim().toLowerCase();
    const cursor = requireString(request, 'cursor');
    let offset = 0;
    if (cursor !== '') {
      if (!/^page-[0-9]{1,6}$/.test(cursor)) throw new Refusal('MCP_CURSOR_INVALID');
      offset = Number.parseInt(cursor.slice(5), 10);
    }
    const matches = CATALOGUE.filter((server) =>
      [server.name, server.title, server.description].some((text) => text.toLowerCase().includes(search)));
    const servers = matches.slice(offset, offset + PAGE_SIZE).map(entryOf);
    const next = offset + PAGE_SIZE < matches.length ? `page-${offset + PAGE_SIZE}` : null;
    return { servers, nextCursor: next, stale: false };
  },

  add(store, request) {
    const name = requireString(request, 'name');
    const version = requireString(request, 'version');
    const recordDigest = requireString(request, 'recordDigest');
    const kind = requireString(request, 'kind');
    if (!Number.isInteger(request.index) || typeof request.replace !== 'boolean') throw new Refusal('MCP_BAD_REQUEST');
    const server = catalogueServer(name);
    if (!server || server.version !== version || digestOf(server) !== recordDigest) throw new Refusal('MCP_CATALOGUE_CHANGED');
    const choice = server.choices.find((candidate) => candidate.kind === kind && candidate.index === request.index);
    if (!choice || !choice.supported) throw new Refusal('MCP_CHOICE_UNSUPPORTED');
    if (choice.kind === 'npm' && !npmAvailable()) throw new Refusal('MCP_NPM_NOT_AVAILABLE');

    const records = store.load();
    let record = records.find((candidate) => candidate.name === name);
    if (record && record.status === 'installed' && !request.replace) throw new Refusal('MCP_ALREADY_INSTALLED');
    if (!record && request.replace) throw new Refusal('MCP_NOT_INSTALLED');
    if (!record) {
      record = { id: `dorvo-${name}`, name, values: {}, digests: {} };
      records.push(record);
    }
    Object.assign(record, { version, kind: choice.kind, index: choice.index, status: 'installed' });
    record.enabled = !needsConfiguration(record);
    store.save(records);
    return { installation: installationOf(record), needsConfiguration: needsConfiguration(record) };
  },

  'update-check'(store, request, id) {
    const record = findRecord(store.load(), id);
    const server = catalogueServer(record.name);
    const choice = server.choices.find((candidate) => candidate.kind === record.kind && candidate.index === record.index)
      ?? server.choices[0];
    return { available: server.version !== record.version, entry: entryOf(server), choice };
  },

  enable(store, request, id) {
    const values = request.values;
    if (values === null || typeof values !== 'object' || Array.isArray(values)
      || Object.values(values).some((value) => typeof value !== 'string')) throw new Refusal('MCP_BAD_REQUEST');
    const records = store.load();
    const record = findRecord(records, id);
    const fields = catalogueServer(record.name).fields;
    const merged = { ...record.values };
    for (const field of fields) {
      const value = values[field.key];
      if (typeof value !== 'string' || value === '') continue;
      // This stand-in has no service to hand a credential to, so it keeps only its digest.
      merged[field.key] = field.secret ? `sha256:${createHash('sha256').update(value).digest('hex')}` : value;
    }
    if (fields.some((field) => field.required && !Object.prototype.hasOwnProperty.call(merged, field.key))) {
      throw new Refusal('MCP_REQUIRED_FIELD');
    }
    record.values = merged;
    record.enabled = true;
    store.save(records);
    return null;
  },

  disable(store, request, id) {
    const records = store.load();
    findRecord(records, id).enabled = false;
    store.save(records);
    return null;
  },

  // The record stays, with its configuration, so a later add picks it up again.
  uninstall(store, request, id) {
    const records = store.load();
    const record = findRecord(records, id);
    record.enabled = false;
    record.status = 'removed';
    store.save(records);
    return null;
  },
};

const ONE_INSTALLATION = new Set(['update-check', 'enable', 'disable', 'uninstall']);

function main() {
  const { operation, stateDirectory, id } = parseArguments(process.argv.slice(2));
  const perform = Object.prototype.hasOwnProperty.call(operations, operation) ? operations[operation] : null;
  if (!perform) throw new Refusal('MCP_UNKNOWN_OPERATION');
  if (ONE_INSTALLATION.has(operation) !== (id !== undefined)) throw new Refusal('MCP_BAD_COMMAND_LINE');
  const request = readRequest();
  const store = new Store(stateDirectory);
  store.lock();
  try {
    return perform(store, request, id);
  } finally {
    store.unlock();
  }
}

try {
  const value = main();
  process.stdout.write(`${JSON.stringify({ ok: true, value })}\n`);
} catch (error) {
  const code = error instanceof Refusal ? error.code : 'MCP_OPERATION_FAILED';
  process.stderr.write(`${JSON.stringify({ code })}\n`);
  process.exitCode = 1;
}
