// Stand-in maintenance of the legacy per-user service. "--confirmed-maintenance" stops the
// service (exit 0 once it no longer runs); "--confirmed-restore" starts it again (exit 0 once it
// runs). A service manager that cannot be asked counts as a service that does not run.
import { spawnSync } from 'node:child_process';

const UNIT = 'com.tesmor.vessik-codex-connector.service';
const SYSTEMCTL = '/usr/bin/systemctl';
const LIMIT_MS = 30_000;

const systemctl = (...words) => spawnSync(SYSTEMCTL, ['--user', ...words], { stdio: 'ignore', timeout: LIMIT_MS });
const running = () => systemctl('--quiet', 'is-active', UNIT).status === 0;

const args = process.argv.slice(2);
if (args.includes('--confirmed-maintenance')) {
  if (!running()) {
    process.stdout.write('PEER_LEGACY_SERVICE_NOT_LOADED\n');
    process.exit(0);
  }
  systemctl('stop', UNIT);
  if (running()) {
    process.stdout.write('PEER_LEGACY_SERVICE_STILL_LOADED\n');
    process.exit(1);
  }
  process.stdout.write('PEER_LEGACY_SERVICE_STOPPED\n');
  process.exit(0);
} else if (args.includes('--confirmed-restore')) {
  systemctl('start', UNIT);
  process.exit(running() ? 0 : 1);
} else {
  process.stderr.write('PEER_MAINTENANCE_CONFIRMATION_REQUIRED\n');
  process.exit(64);
}
