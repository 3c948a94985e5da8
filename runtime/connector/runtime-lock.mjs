// Who holds the runtime's single-instance lock: solotoken keeps an exclusive flock on
// "peer-direct-v1/runtime.lock" for the runtime's whole life. Read from /proc/locks, so that
// asking never takes the lock, not even for a moment.
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

export function runtimeLockPath(stateDir) {
  return join(stateDir, 'peer-direct-v1', 'runtime.lock');
}

// The pid of the lock holder, or null when the lock file is missing or nobody holds it.
export function runtimeLockHolder(stateDir) {
  let st;
  try {
    st = statSync(runtimeLockPath(stateDir), { bigint: true });
  } catch {
    return null;
  }
  const major = Number(((st.dev >> 8n) & 0xfffn) | ((st.dev >> 32n) & ~0xfffn));
  const minor = Number((st.dev & 0xffn) | ((st.dev >> 12n) & ~0xffn));
  for (const line of readFileSync('/proc/locks', 'utf8').split('\n')) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiters carry "->" and are skipped.
    const fields = line.trim().split(/\s+/);
    if (fields[1] !== 'FLOCK' || fields[3] !== 'WRITE' || !fields[5]) continue;
    const [fileMajor, fileMinor, inode] = fields[5].split(':');
    if (parseInt(fileMajor, 16) === major && parseInt(fileMinor, 16) === minor && BigInt(inode) === st.ino) {
      return Number(fields[4]);
    }
  }
  return null;
}

// The parent pid of a living process, or null.
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') return null;
    return Number(fields[1]);
  } catch {
    return null;
  }
}

// The runtime's published status when it is current and names a child of the lock holder.
export function holderStatus(stateDir, holder) {
  try {
    const status = JSON.parse(readFileSync(join(stateDir, 'peer-direct-v1', 'desktop', 'status.json'), 'utf8'));
    if (!Number.isInteger(status.pid) || status.pid <= 0 || parentOf(status.pid) !== holder) return null;
    return status;
  } catch {
    return null;
  }
}
