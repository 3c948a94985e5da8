// Stand-in installation lifecycle diagnostic: does the runtime that holds the lock still run
// from the runtime folder this bundle ships? Arguments: state path, runtime folder, "record-risk"
// or "report", build.
import { readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [stateDir = '', runtimeDir = '', mode = '', build = '0'] = process.argv.slice(2);
if (!stateDir.startsWith('/') || !runtimeDir.startsWith('/') || !['record-risk', 'report'].includes(mode)) {
  process.exit(64);
}
const { runtimeLockHolder } = await import(pathToFileURL(join(runtimeDir, 'connector', 'runtime-lock.mjs')).href);

let summaryCode = 'INSTALLER_RUNTIME_NOT_RUNNING';
const holder = runtimeLockHolder(stateDir);
if (holder !== null) {
  let holderDir = '';
  try { holderDir = readlinkSync(`/proc/${holder}/cwd`); } catch {}
  let shipped = runtimeDir;
  try { shipped = realpathSync(runtimeDir); } catch {}
  summaryCode = holderDir === shipped ? 'INSTALLER_RUNTIME_CURRENT' : 'INSTALLER_RUNTIME_DIRECTORY_REPLACED';
}
process.stdout.write(`${JSON.stringify({ protocol: 'vessik.mac-upgrade-lifecycle.v1', build, mode, summaryCode })}\n`);
