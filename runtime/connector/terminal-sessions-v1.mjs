// Stand-in terminal sessions of the peer runtime. The stand-in has no phone to ask for a terminal,
// so a session is asked for by a private file "terminal-sessions-v1/<name>" in the state
// directory; the runtime takes the file away, opens the session and types the file's bytes (if
// any) into it. A session is ttyshuttle from "connector/native" in framed mode with the user's
// shell below it, in the one form the upgrade probe recognises; it lives as long as the runtime
// holds its input open, so it ends with the runtime.
import { spawn } from 'node:child_process';
import { closeSync, constants, existsSync, fstatSync, mkdirSync, openSync, readdirSync, readSync, rmSync } from 'node:fs';
import { homedir, userInfo } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SESSION_NAME = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;  // "<name>.tmp" is still being written
const SCAN_INTERVAL_MS = 500;
const MAX_INPUT = 65_552;  // one frame
const SHELLS = ['/bin/zsh', '/bin/bash', '/bin/sh'];

const connectorDir = dirname(fileURLToPath(import.meta.url));
const ttyshuttle = join(connectorDir, 'native', 'ttyshuttle');

// The user's login shell when it is one of the known shells, else the plain one.
function userShell() {
  let shell = '';
  try {
    shell = userInfo().shell ?? '';
  } catch {
    shell = '';
  }
  return SHELLS.find((known) => known === shell || basename(known) === basename(shell)) ?? '/bin/sh';
}

// The request's bytes, read without following a link from a private regular file of this user;
// null when it is anything else. Either way the request is used up.
function takeRequest(path) {
  let fd = null;
  try {
    fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    const info = fstatSync(fd);
    if (!info.isFile() || info.uid !== process.getuid() || (info.mode & 0o077) !== 0 || info.size > MAX_INPUT) {
      return null;
    }
    const bytes = Buffer.alloc(info.size);
    let got = 0;
    while (got < bytes.length) {
      const n = readSync(fd, bytes, got, bytes.length - got, got);
      if (n === 0) break;
      got += n;
    }
    return bytes.subarray(0, got);
  } catch {
    return null;
  } finally {
    if (fd !== null) closeSync(fd);
    try {
      rmSync(path, { force: true });
    } catch {
      // a folder in its place stays; the caller remembers it
    }
  }
}

// One framed input: big-endian 64-bit sequence, big-endian 32-bit length, payload.
function frame(sequence, payload) {
  const header = Buffer.alloc(12);
  header.writeBigUInt64BE(BigInt(sequence), 0);
  header.writeUInt32BE(payload.length, 8);
  return Buffer.concat([header, payload]);
}

export function startTerminalSessions(stateDir, log) {
  const requestsDir = join(stateDir, 'terminal-sessions-v1');
  const sessions = new Map();  // name -> bridge child process
  const refused = new Set();   // names that could not be taken away
  mkdirSync(requestsDir, { recursive: true, mode: 0o700 });

  const open = (name, input) => {
    const bridge = spawn(ttyshuttle, ['--vessik-framed-input-v1', userShell(), '-i'], {
      cwd: homedir(),
      stdio: ['pipe', 'ignore', 'pipe', 'pipe'],
    });
    sessions.set(name, bridge);
    bridge.on('error', () => log(`TERMINAL_SESSION_START_FAILED ${name}`));
    bridge.stdin.on('error', () => {});
    // Acknowledgements are not awaited here; they are drained so the bridge never blocks on them.
    bridge.stdio[3].resume();
    let status = '';
    bridge.stderr.setEncoding('utf8');
    bridge.stderr.on('data', (text) => {
      const lines = (status + text).split('\n');
      status = lines.pop().slice(-4096);
      for (const line of lines) if (line.startsWith('VESSIK_PTY_V1')) log(`terminal session ${name}: ${line}`);
    });
    bridge.on('exit', (code, signal) => {
      sessions.delete(name);
      log(`terminal session ${name} ended ${signal ?? code}`);
    });
    if (input.length > 0) bridge.stdin.write(frame(1, input));
    log(`terminal session ${name} opened`);
  };

  const scan = () => {
    let names = [];
    try {
      names = readdirSync(requestsDir);
    } catch {
      return;
    }
    for (const name of names) {
      if (!SESSION_NAME.test(name) || sessions.has(name) || refused.has(name)) continue;
      const input = takeRequest(join(requestsDir, name));
      if (input !== null) {
        open(name, input);
        continue;
      }
      log(`TERMINAL_SESSION_REQUEST_REFUSED ${name}`);
      if (existsSync(join(requestsDir, name))) refused.add(name);
    }
  };

  const timer = setInterval(scan, SCAN_INTERVAL_MS);
  scan();
  return {
    stop() {
      clearInterval(timer);
    },
  };
}
