// Stand-in startup check: the state directory must be given and, where it exists, private.
import { lstatSync } from 'node:fs';

export async function inspectPeerPreflight({ requireIPv6 = false } = {}) {
  void requireIPv6;
  const blockers = [];
  const stateDir = process.env.VESSIK_STATE_DIR ?? '';
  if (!stateDir.startsWith('/')) {
    blockers.push('PEER_STATE_UNSAFE');
  } else {
    try {
      const st = lstatSync(stateDir);
      if (!st.isDirectory() || st.uid !== process.getuid() || (st.mode & 0o022) !== 0) blockers.push('PEER_STATE_PRIVACY_INVALID');
    } catch (error) {
      if (error.code !== 'ENOENT') blockers.push('PEER_STATE_UNSAFE');
    }
  }
  return { readyToStage: blockers.length === 0, blockers };
}
