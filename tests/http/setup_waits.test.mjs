// Set-up on a new machine waits where it would otherwise stop: bootstrap's apt-get
// waits for a package lock that another package manager holds, and the README's
// check after the service starts waits for the server to answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, repoRoot } from '../lib/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs bash SCRIPT; resolves to { code, stdout, stderr }. */
function bash(script, env = process.env) {
  return new Promise((resolve) => {
    const child = spawn('bash', ['-c', script], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// apt-get itself cannot run here (it needs root, the network and the machine's
// packages): in its place, on PATH, one that answers as apt-get 2.6 does while another
// process holds a lock it does not wait for (the package lists' of `apt-get update`)
// for as many calls as the file `held` says, or fails for another reason when `broken`
// exists, and else succeeds. Its answers, not the clock, decide when the lock is free.
// Each call's arguments go to `calls`, a line each. `sudo` runs its command, for a user
// other than root.
function aptStandIn() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-apt-'));
  const file = (name) => path.join(dir, name);
  writeFileSync(file('apt-get'), `#!/bin/sh
echo "$*" >> '${file('calls')}'
if [ -e '${file('held')}' ] && [ "$(wc -l < '${file('calls')}')" -le "$(cat '${file('held')}')" ]; then
  echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)' >&2
  echo 'E: Unable to lock directory /var/lib/apt/lists/' >&2
  exit 100
fi
if [ -e '${file('broken')}' ]; then
  echo 'E: Unable to locate package no-such-package' >&2
  exit 100
fi
exit 0
`);
  writeFileSync(file('sudo'), '#!/bin/sh\nexec "$@"\n');
  chmodSync(file('apt-get'), 0o755);
  chmodSync(file('sudo'), 0o755);
  return {
    file,
    env: (extra = {}) => ({ ...process.env, PATH: `${dir}:${process.env.PATH}`, ...extra }),
    calls: () => (existsSync(file('calls')) ? readFileSync(file('calls'), 'utf8').trim().split('\n') : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

const aptGet = (args) => `set -euo pipefail; . '${path.join(repoRoot, 'scripts', 'lib', 'apt.sh')}'; apt_get ${args}`;

test('bootstrap\'s apt-get waits for a package lock another package manager holds, and only for that', async (t) => {
  const apt = aptStandIn();
  t.after(() => apt.remove());

  // Held for the first call: it tries again, saying so, and goes on once the lock is free.
  // The wait (a minute) is far beyond what a busy machine takes for the two calls.
  writeFileSync(apt.file('held'), '1');
  const done = await bash(aptGet('update -q'), apt.env({ APT_LOCK_SECONDS: '60' }));
  assert.equal(done.code, 0, done.stderr);
  assert.match(done.stderr, /another package manager holds the package lock; trying again/);
  const calls = apt.calls();
  assert.equal(calls.length, 2, calls.join('\n'));
  // dpkg's own lock apt-get waits for itself, as long as is left of the wait.
  const timeouts = calls.map((call) => Number(call.match(/^-o DPkg::Lock::Timeout=([1-9]\d*) update -q$/)?.[1]));
  assert.ok(timeouts[0] <= 60 && timeouts[1] < timeouts[0], calls.join('\n'));
  rmSync(apt.file('held'));

  // Another failure is told at once, not waited on.
  rmSync(apt.file('calls'));
  writeFileSync(apt.file('broken'), '');
  const broken = await bash(aptGet('install -y -q no-such-package'), apt.env());
  assert.equal(broken.code, 100);
  assert.match(broken.stderr, /Unable to locate package/);
  assert.equal(apt.calls().length, 1);
  rmSync(apt.file('broken'));

  // A lock never freed: it gives up as apt-get would, after trying again. The wait (5 s)
  // ends during the 5 s pause before the second call; a first call that takes up to 4 s
  // on a busy machine (the shell counts whole seconds) still leaves time to try again.
  rmSync(apt.file('calls'));
  writeFileSync(apt.file('held'), '1000');
  const given = await bash(aptGet('update -q'), apt.env({ APT_LOCK_SECONDS: '5' }));
  assert.equal(given.code, 100);
  assert.match(given.stderr, /Could not get lock/);
  assert.match(given.stderr, /another package manager holds the package lock; trying again/);
  assert.ok(apt.calls().length >= 2, apt.calls().join('\n'));
});

test('the README\'s check after the service starts waits for the server to answer', async (t) => {
  const readme = readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const steps = [...readme.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1])
    .find((b) => b.includes('systemctl enable --now pos-server'));
  assert.ok(steps, 'the README has no steps that start the service');
  const lines = steps.split('\n');
  const first = lines.findIndex((l) => l.startsWith('curl '));
  assert.ok(first >= 0, 'no check after the start');
  let last = first;
  while (lines[last].endsWith('\\')) last++;
  const port = await freePort();
  const check = lines.slice(first, last + 1).join('\n').replaceAll('127.0.0.1:8080', `127.0.0.1:${port}`);

  // Run right after the start, before the server answers: it waits, and says 200.
  const checking = bash(check);
  await sleep(2000);
  const server = http.createServer((req, res) => {
    res.statusCode = req.url === '/login' ? 200 : 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => server.close());
  const said = await checking;
  assert.equal(said.code, 0, said.stderr);
  assert.equal(said.stdout.trim(), '200');
});
