// Stand-in computer-job runner: node computer-job-runner-v1.mjs <jobDir>. The runtime starts it
// in a session of its own with every standard stream on /dev/null, so it outlives the runtime.
// It writes the task file from the job's request into the task folder and runs the task there
// as its only child, in a session of its own, input /dev/null, output and errors to
// "stdout.txt"; when the task ends it records "result.json" in the job folder and ends too.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, renameSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const TASK_FILES = { python: 'task.py', node: 'task.mjs', shell: 'task.sh' };

function writePrivate(path, text) {
  const temporary = `${path}.${process.pid}.tmp`;
  const fd = openSync(temporary, 'wx', 0o600);
  try {
    writeSync(fd, text);
  } finally {
    closeSync(fd);
  }
  renameSync(temporary, path);
}

const jobDir = process.argv[2];
const request = JSON.parse(readFileSync(join(jobDir, 'request.json'), 'utf8'));
const scope = request.workspaceLayout === undefined
  ? 'dorvo'
  : join('apps', createHash('sha256').update(Buffer.from(request.appDeviceId, 'utf8')).digest('hex'));
const taskDir = join(request.workspace, scope, 'jobs', request.jobId);
const taskFile = join(taskDir, TASK_FILES[request.language]);
const interpreter = { python: '/usr/bin/python3', node: process.execPath, shell: '/bin/sh' }[request.language];

mkdirSync(taskDir, { recursive: true, mode: 0o700 });
writePrivate(taskFile, request.code);
const output = openSync(join(taskDir, 'stdout.txt'), 'w', 0o600);
const task = spawn(interpreter, [taskFile], { cwd: taskDir, detached: true, stdio: ['ignore', output, output] });
closeSync(output);
task.on('exit', (code, signal) => {
  writePrivate(join(jobDir, 'result.json'), JSON.stringify({ exitCode: code, signal }));
  process.exit(0);
});
task.on('error', () => {
  writePrivate(join(jobDir, 'result.json'), JSON.stringify({ exitCode: null, signal: null, failed: true }));
  process.exit(1);
});
