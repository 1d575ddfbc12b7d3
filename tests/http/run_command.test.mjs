// The run command tells an operator where to go once its own server answers, and
// only then; it refuses plainly to start its MariaDB on a port other than the one
// it runs on, or on a port another program holds; that MariaDB takes the buffer
// pool it is given and keeps its temporary files in its own folder. Where Debian's
// MariaDB holds 3306, the run command's own takes another port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { createTestDatabase, freePort, repoRoot, serverEnv } from '../lib/harness.mjs';
import { projectCopy } from '../lib/project_copy.mjs';

const script = (name) => path.join(repoRoot, 'scripts', name);

// Resolves with the output once `done(output)` holds, or rejects after `ms`.
function waitForOutput(child, done, ms) {
  return new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => reject(new Error(`no such output in ${ms} ms:\n${output}`)), ms);
    const take = (chunk) => {
      output += chunk;
      if (done(output)) {
        clearTimeout(timer);
        resolve(output);
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', () => {
      clearTimeout(timer);
      if (!done(output)) reject(new Error(`ended before the output came:\n${output}`));
    });
  });
}

// Another program on PORT that answers every request as a healthy server would.
async function foreignServer(port) {
  const srv = http.createServer((req, res) => res.end('not the point-of-sale server'));
  await new Promise((resolve, reject) => {
    srv.on('error', reject);
    srv.listen(port, '127.0.0.1', resolve);
  });
  return srv;
}

// The children of process PID that have ended and were never reaped.
function defunctChildren(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    // pid (comm) state ppid ...: comm may hold spaces, so read after its ")".
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === pid && state === 'Z') found.push(entry);
  }
  return found;
}

test('scripts/run prints the sign-in address and where the administrator password is', async () => {
  const db = await createTestDatabase();
  const port = await freePort();
  const child = spawn(script('run'), [], {
    env: serverEnv(db, { POS_PORT: String(port), POS_ADMIN_PASSWORD: 'run-command-test' }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    const output = await waitForOutput(child, (o) => o.includes('right to left'), 120_000);
    assert.match(output, new RegExp(`Open http://127\\.0\\.0\\.1:${port}/login`));
    assert.match(output, /Administrator: admin, password in the POS_ADMIN_PASSWORD this command was given/);
    assert.match(output, /Arabic, right to left/);
    // The helper that waited for the server has ended and left nothing behind.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(defunctChildren(child.pid), []);
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    child.kill('SIGTERM');
    assert.equal(await exited, 0);

    // Again with another password: admin keeps the first, and the announcement says so.
    const again = spawn(script('run'), [], {
      env: serverEnv(db, { POS_PORT: String(port), POS_ADMIN_PASSWORD: 'another-password' }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    try {
      const said = await waitForOutput(again, (o) => o.includes('right to left'), 120_000);
      assert.match(said, /its password was NOT changed/);
      assert.doesNotMatch(said, /password in the POS_ADMIN_PASSWORD this command was given/);
      assert.match(said, /Administrator: admin, password in /);
    } finally {
      again.kill('SIGKILL');
    }
  } finally {
    child.kill('SIGKILL');
    await db.drop();
  }
});

test('scripts/run with another program on POS_PORT announces nothing, names the port and exits non-zero', async () => {
  const db = await createTestDatabase();
  const port = await freePort();
  const foreign = await foreignServer(port);
  const child = spawn(script('run'), [], {
    env: serverEnv(db, { POS_PORT: String(port), POS_ADMIN_PASSWORD: 'run-command-test' }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  try {
    // 'close': every writer of its output has gone, a late announcement included.
    const code = await new Promise((resolve) => child.on('close', (c) => resolve(c)));
    assert.notEqual(code, 0, output);
    assert.doesNotMatch(output, /server answers|Open http|Administrator:/);
    assert.match(output, new RegExp(`[Pp]ort ${port} is already in use`));
    assert.match(output, /POS_PORT/);
  } finally {
    child.kill('SIGKILL');
    foreign.close();
    await db.drop();
  }
});

test('scripts/db start on a port another program holds says so in a line and names POS_DB_PORT', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-db-taken-'));
  const port = await freePort();
  const foreign = await foreignServer(port);
  try {
    const started = spawnSync(script('db'), ['start', dir, String(port)], { encoding: 'utf8' });
    assert.notEqual(started.status, 0);
    assert.match(started.stderr, new RegExp(`port ${port} is already in use`));
    assert.match(started.stderr, /POS_DB_PORT/);
    assert.ok(started.stderr.trim().split('\n').length <= 2, `no log tail: ${started.stderr}`);
  } finally {
    foreign.close();
    spawnSync(script('db'), ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('scripts/db start refuses a port other than the one its MariaDB already runs on', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-db-port-'));
  const port = await freePort();
  const other = await freePort();
  try {
    const started = spawnSync(script('db'), ['start', dir, String(port)], { encoding: 'utf8' });
    assert.equal(started.status, 0, started.stderr);
    const again = spawnSync(script('db'), ['start', dir, String(port)], { encoding: 'utf8' });
    assert.equal(again.status, 0, 'the same port is fine: it already runs');
    const moved = spawnSync(script('db'), ['start', dir, String(other)], { encoding: 'utf8' });
    assert.notEqual(moved.status, 0);
    assert.match(moved.stderr, new RegExp(`already runs on port ${port}, not on port ${other}`));
  } finally {
    spawnSync(script('db'), ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('scripts/db start gives its MariaDB the buffer pool POS_DB_BUFFER_POOL asks for and a temporary folder of its own, and refuses what is no size', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-db-pool-'));
  const port = await freePort();
  const env = (pool) => ({ ...process.env, POS_DB_BUFFER_POOL: pool });
  try {
    const refused = spawnSync(script('db'), ['start', dir, String(port)], { encoding: 'utf8', env: env('lots') });
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /POS_DB_BUFFER_POOL=lots is no size/);
    const started = spawnSync(script('db'), ['start', dir, String(port)], { encoding: 'utf8', env: env('256M') });
    assert.equal(started.status, 0, started.stderr);
    const size = spawnSync(script('db'), ['sql', dir, 'SELECT @@innodb_buffer_pool_size'], { encoding: 'utf8' });
    assert.equal(size.stdout.trim().split('\n').pop(), String(256 * 1024 * 1024));
    const tmp = spawnSync(script('db'), ['sql', dir, 'SELECT @@tmpdir'], { encoding: 'utf8' });
    assert.equal(tmp.stdout.trim().split('\n').pop(), path.join(dir, 'tmp'));
  } finally {
    spawnSync(script('db'), ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

// Holds PORT with a plain listener when it is free; null when another program already does.
async function holdPort(port) {
  const srv = net.createServer();
  const held = await new Promise((resolve) => {
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => resolve(true));
  });
  return held ? srv : null;
}

const listens = (port) => new Promise((resolve) => {
  const sock = net.connect({ host: '127.0.0.1', port });
  sock.once('connect', () => { sock.destroy(); resolve(true); });
  sock.once('error', () => resolve(false));
});

test('scripts/run on a new clone where another program holds 3306: serves with its own MariaDB, or refuses at once', async (t) => {
  // Debian's MariaDB on 3306, as right after installing mariadb-server.
  const debian = await holdPort(3306);
  t.after(() => debian?.close());
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (/^POS_(DB|ADMIN|SECRET|PORT)/.test(name)) delete env[name];

  await t.test('no POS_DB_PORT: its own MariaDB takes 3307 and the server answers', async (t2) => {
    if (await listens(3307)) return t2.skip('3307 is taken on this machine');
    const project = projectCopy();
    const port = await freePort();
    const child = spawn(project.script('run'), [], {
      env: { ...env, POS_PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    try {
      let output;
      try {
        output = await waitForOutput(child, (o) => o.includes('right to left'), 180_000);
      } catch (err) {
        // Another program on this machine (another checkout's run) took 3307 meanwhile:
        // the refusal is the next case's.
        if (/port 3307 is already in use by another program/.test(err.message) && await listens(3307)) {
          return t2.skip('3307 was taken by another program meanwhile');
        }
        throw err;
      }
      assert.match(output, /Database: local MariaDB in var\/mariadb on 127\.0\.0\.1:3307/);
      assert.match(output, /Administrator: admin, password in .*var\/admin_password/);
      const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      assert.equal(await exited, 0);
      // The next run keeps that MariaDB and its port without being told.
      const again = spawnSync(project.script('db'), ['port', path.join(project.dir, 'var', 'mariadb')], { encoding: 'utf8' });
      assert.equal(again.stdout.trim(), '3307');
      assert.equal(readFileSync(path.join(project.dir, 'var', 'mariadb', 'port'), 'utf8').trim(), '3307');
    } finally {
      child.kill('SIGKILL');
      spawnSync(project.script('db'), ['stop', path.join(project.dir, 'var', 'mariadb')]);
      project.remove();
    }
  });

  await t.test('its own port taken too: says so within seconds, before bootstrap and build', async () => {
    const other = await holdPort(3307);
    const project = projectCopy();
    try {
      const started = Date.now();
      const run = spawnSync(project.script('run'), [], {
        env: { ...env, POS_PORT: String(await freePort()) }, encoding: 'utf8', timeout: 60_000,
      });
      const seconds = (Date.now() - started) / 1000;
      assert.notEqual(run.status, 0);
      assert.match(run.stderr, /port 3307 is already in use by another program/);
      assert.match(run.stderr, /POS_DB_PORT=3308/);
      assert.doesNotMatch(run.stdout + run.stderr, /ninja|bootstrap:/, 'refused before bootstrap and build');
      assert.ok(seconds < 30, `refused after ${seconds} s`); // a fraction of a second on a quiet machine
    } finally {
      other?.close();
      project.remove();
    }
  });
});
