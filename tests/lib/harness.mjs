// The shared harness of the HTTP, real-time and browser tests: a fresh database
// per server, the real server binary on a free port, its console output, and an
// HTTP client that keeps cookies.
//
// The database account comes from POS_TEST_DB_HOST/PORT/USER/PASSWORD (scripts/test
// sets them up); it must be allowed to create and drop databases.
//
//   const server = await startServer();          // init-db has made admin / 'admin-test-pass'
//   after(() => server.stop());
//   const c = client(server);
//   const res = await c.login('admin', 'admin-test-pass');
//   assert.equal(res.status, 302);
//   assert.deepEqual(await server.sql('SELECT COUNT(*) AS n FROM company_settings'), [{ n: 1 }]);
//
// Start-ups meant to fail: startServer({ waitForPort: false, ... }), then
// `await server.waitForLine(/.../)` or `await server.exited`.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import mysql from 'mysql2/promise';
import { freePort } from './ports.mjs';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const serverBinary = process.env.POS_SERVER_BIN || path.join(repoRoot, 'build', 'pos-server');

const DEFAULT_ADMIN_PASSWORD = 'admin-test-pass';
// Ceilings of waits that end as soon as their outcome comes: a busy machine may take
// many times what a quiet one does (a start-up of a second, a console line at once).
const READY_TIMEOUT_MS = 120_000;
const INIT_DB_TIMEOUT_MS = 300_000;
const LINE_TIMEOUT_MS = 60_000;

export function testDbSettings() {
  const { POS_TEST_DB_HOST, POS_TEST_DB_PORT, POS_TEST_DB_USER, POS_TEST_DB_PASSWORD } = process.env;
  if (!POS_TEST_DB_USER || !POS_TEST_DB_PORT) {
    throw new Error('POS_TEST_DB_* are not set: run the tests through scripts/test');
  }
  return {
    host: POS_TEST_DB_HOST || '127.0.0.1',
    port: Number(POS_TEST_DB_PORT),
    user: POS_TEST_DB_USER,
    password: POS_TEST_DB_PASSWORD ?? '',
  };
}

function connectionOptions(database) {
  return {
    ...testDbSettings(),
    database,
    charset: 'utf8mb4_unicode_ci',
    // Date-times stay text, as the server stores and shows them.
    dateStrings: true,
    connectionLimit: 4,
  };
}

// A free port for a program a test starts, outside the outgoing connections' range.
export { freePort } from './ports.mjs';

/**
 * A new empty database `pos_test_<random>`.
 * Returns { name, sql(query, params), pool, drop() }; sql resolves to the rows of a
 * query, or to the result header (affectedRows, insertId) of a write.
 */
export async function createTestDatabase() {
  const name = `pos_test_${randomBytes(6).toString('hex')}`;
  const admin = await mysql.createConnection({ ...testDbSettings(), charset: 'utf8mb4_unicode_ci' });
  try {
    await admin.query(`CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`);
  } finally {
    await admin.end();
  }
  const pool = mysql.createPool(connectionOptions(name));
  let dropped = false;
  return {
    name,
    pool,
    async sql(query, params = []) {
      const [rows] = await pool.query(query, params);
      return rows;
    },
    async drop() {
      if (dropped) return;
      dropped = true;
      await pool.end();
      const conn = await mysql.createConnection(testDbSettings());
      try {
        await conn.query(`DROP DATABASE IF EXISTS \`${name}\``);
      } finally {
        await conn.end();
      }
    },
  };
}

/** Rows written straight into the database, `batch` to a statement: `head` is the INSERT up to VALUES. */
export async function insertMany(server, head, rows, batch = 1000) {
  for (let i = 0; i < rows.length; i += batch) {
    const chunk = rows.slice(i, i + batch);
    await server.sql(`${head} VALUES ${chunk.map((r) => `(${r.map(() => '?').join(', ')})`).join(', ')}`, chunk.flat());
  }
}

// Servers still running when the test process ends are killed with it, also when
// it is stopped (a test file past its time is ended with SIGTERM).
const liveChildren = new Set();
process.on('exit', () => {
  for (const child of liveChildren) child.kill('SIGKILL');
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGTERM' ? 15 : 2)));
}

// What a server of this database is started with, `extra` on top.
export function serverEnv(db, extra) {
  const s = testDbSettings();
  return {
    ...process.env,
    POS_HOME: repoRoot,
    POS_SECRET_KEY: randomBytes(32).toString('hex'),
    POS_DB_HOST: s.host,
    POS_DB_PORT: String(s.port),
    POS_DB_USER: s.user,
    POS_DB_PASSWORD: s.password,
    POS_DB_NAME: db.name,
    // A request's head and a body's pace get a minute, not 5 s: on a busy machine a
    // test's own request may leave it seconds after its connection opened. Tests of
    // those bounds set their own.
    POS_HEAD_SECONDS: '60',
    POS_BODY_STALL_SECONDS: '60',
    ...extra,
  };
}

// Collects a child's console output line by line, stdout and stderr in arrival order.
// A line not ended yet (a prompt waiting for input) is seen as well, as the last one.
class ConsoleCapture {
  constructor(child) {
    this.lines = [];
    this.partials = new Map(); // stream -> text after its last line break
    this.waiters = new Set();
    for (const stream of [child.stdout, child.stderr]) {
      this.partials.set(stream, '');
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (this.partials.get(stream) + chunk).split('\n');
        this.partials.set(stream, parts.pop());
        for (const line of parts) this.lines.push(line.replace(/\r$/, ''));
        this.notify();
      });
      stream.on('end', () => {
        const rest = this.partials.get(stream);
        this.partials.set(stream, '');
        if (rest) this.lines.push(rest);
        this.notify();
      });
    }
  }

  notify() {
    for (const w of this.waiters) w();
  }

  unfinished() {
    return [...this.partials.values()].filter((p) => p !== '');
  }

  /** Every line so far, the unfinished ones last. */
  all() {
    return [...this.lines, ...this.unfinished()];
  }

  text() {
    return this.all().join('\n');
  }
}

function runInitDb(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBinary, ['init-db'], { env, cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'] });
    liveChildren.add(child);
    const out = new ConsoleCapture(child);
    const timer = setTimeout(() => child.kill('SIGKILL'), INIT_DB_TIMEOUT_MS);
    child.on('error', (err) => {
      clearTimeout(timer);
      liveChildren.delete(child);
      reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      liveChildren.delete(child);
      if (code === 0) resolve(out.lines);
      else reject(new Error(`pos-server init-db ended with ${signal ?? code}:\n${out.text()}`));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Waits until `done()` holds (it may answer through a promise), looking every
 * `stepMs`, for at most `ceilingMs`: a ceiling many times what a quiet machine takes,
 * for a busy one. Resolves to whether it held; the caller's assertion then says what
 * was missing.
 */
export async function waitUntil(done, { ceilingMs = 30_000, stepMs = 30 } = {}) {
  for (const end = Date.now() + ceilingMs; !(await done()); await sleep(stepMs)) {
    if (Date.now() > end) return false;
  }
  return true;
}

/** The outcome of `promise`, or a failure naming `what` when none comes within `seconds`. */
export function withinSeconds(promise, seconds, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/**
 * True when process PID itself holds the socket listening on PORT: a port that
 * freePort handed out may be taken by another test's server before ours binds it.
 */
function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // local_address is ADDR:PORT in hex; state 0A is LISTEN; field 9 is the inode.
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port) inodes.add(f[9]);
    }
  }
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try { return inodes.has(/^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]); } catch { return false; }
  });
}

class PortTaken extends Error {}

/**
 * Starts the real server against a fresh database.
 *
 * options:
 *   env            extra or overriding environment variables for the server (and init-db)
 *   adminPassword  password of the first administrator "admin" (default 'admin-test-pass')
 *   database       a database already made (another server's `db`) to serve instead of a new
 *                  one: a server started again on the same data. init-db is then not run unless
 *                  asked, and stop() leaves the database to the server that made it
 *   initDb         run `pos-server init-db` first (default true, false with `database`); false
 *                  leaves the database empty
 *   prepare        async (db) => {}: runs against the new database before init-db and start-up
 *   port           the port to serve on (default: a free one)
 *   waitForPort    wait until the port accepts connections (default true); with false the
 *                  promise resolves right after the spawn, for start-ups meant to fail
 *   terminal       run the server on a pseudo-terminal (through `script`), as from a console;
 *                  by default its standard input is a pipe
 *   openFiles      the server's open-file limit, soft and hard alike (through `prlimit`)
 *
 * The result: { baseUrl, port, dbName, process, output(), waitForLine(regex, timeoutMs = 60 s),
 *   sql(query, params), exited, write(text), endInput(), stop() }.
 */
export async function startServer(options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startServerOnce(options);
    } catch (err) {
      // Another server took the port we were given meanwhile: try another.
      if (!(err instanceof PortTaken) || options.port !== undefined || attempt >= 3) throw err;
    }
  }
}

async function startServerOnce(options) {
  const {
    env = {},
    adminPassword = DEFAULT_ADMIN_PASSWORD,
    database,
    initDb = !database,
    prepare,
    waitForPort = true,
  } = options;
  if (!existsSync(serverBinary)) throw new Error(`${serverBinary} is missing: run scripts/build`);

  const db = database ?? await createTestDatabase();
  const dropDb = () => (database ? Promise.resolve() : db.drop());
  let child;
  try {
    if (prepare) await prepare(db);
    const port = options.port ?? (await freePort());
    const childEnv = serverEnv(db, { POS_PORT: String(port), POS_ADMIN_PASSWORD: adminPassword, ...env });
    if (initDb) await runInitDb(childEnv);

    const [command, args] = options.terminal
      ? ['script', ['-qfec', serverBinary, '/dev/null']]
      : options.openFiles
        ? ['prlimit', [`--nofile=${options.openFiles}:${options.openFiles}`, serverBinary]]
        : [serverBinary, []];
    child = spawn(command, args, { env: childEnv, cwd: repoRoot, stdio: ['pipe', 'pipe', 'pipe'] });
    liveChildren.add(child);
    child.stdin.on('error', () => {}); // the server may exit before reading its input
    const console_ = new ConsoleCapture(child);
    let exitInfo = null;
    const exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        liveChildren.delete(child);
        exitInfo = { code, signal };
        console_.notify();
        resolve(exitInfo);
      });
    });
    const spawnFailed = new Promise((_, reject) => child.on('error', reject));
    spawnFailed.catch(() => {});

    const server = {
      baseUrl: `http://127.0.0.1:${port}`,
      port,
      dbName: db.name,
      db,
      process: child,
      exited,
      output: () => console_.all(),
      sql: (query, params) => db.sql(query, params),
      write: (text) => child.stdin.write(text),
      endInput: () => child.stdin.end(),

      /** Resolves to the first console line matching regex; rejects after timeoutMs or when the server ended without it. */
      waitForLine(regex, timeoutMs = LINE_TIMEOUT_MS) {
        return new Promise((resolve, reject) => {
          let seen = 0;
          const check = () => {
            for (; seen < console_.lines.length; seen++) {
              if (regex.test(console_.lines[seen])) {
                done();
                resolve(console_.lines[seen]);
                return;
              }
            }
            const prompt = console_.unfinished().find((p) => regex.test(p));
            if (prompt !== undefined) {
              done();
              resolve(prompt);
              return;
            }
            if (exitInfo) {
              done();
              reject(new Error(`server ended (${exitInfo.signal ?? exitInfo.code}) without a line matching ${regex}:\n${console_.text()}`));
            }
          };
          const timer = setTimeout(() => {
            done();
            reject(new Error(`no console line matching ${regex} within ${timeoutMs} ms:\n${console_.text()}`));
          }, timeoutMs);
          const done = () => {
            clearTimeout(timer);
            console_.waiters.delete(check);
          };
          console_.waiters.add(check);
          check();
        });
      },

      /** Kills the server (if still running) and drops its database, unless it was given one. */
      async stop() {
        if (!exitInfo) {
          child.kill('SIGTERM');
          let timer;
          const killed = await Promise.race([
            exited.then(() => true),
            new Promise((r) => (timer = setTimeout(r, 5000, false))),
          ]);
          clearTimeout(timer);
          if (!killed) {
            child.kill('SIGKILL');
            await exited;
          }
        }
        await dropDb();
      },
    };

    if (waitForPort) {
      const deadline = Date.now() + READY_TIMEOUT_MS;
      for (;;) {
        const answers = await Promise.race([canConnect(port), spawnFailed]);
        // Behind `script` the server is a grandchild: there only the answer counts.
        const ours = answers && (options.terminal || listensOn(child.pid, port));
        if (ours) break;
        if (exitInfo) {
          if (answers) throw new PortTaken(`another program serves on port ${port}; pos-server ended (${exitInfo.signal ?? exitInfo.code}):\n${console_.text()}`);
          throw new Error(`pos-server ended (${exitInfo.signal ?? exitInfo.code}) before serving:\n${console_.text()}`);
        }
        if (Date.now() > deadline) {
          child.kill('SIGKILL');
          await exited;
          throw new Error(`pos-server did not accept connections on port ${port} within ${READY_TIMEOUT_MS} ms:\n${console_.text()}`);
        }
        await sleep(50);
      }
    }
    return server;
  } catch (err) {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await dropDb().catch(() => {});
    throw err;
  }
}

// ---------------------------------------------------------------- HTTP client

class CookieJar {
  constructor() {
    this.cookies = new Map();
  }

  store(headers) {
    for (const raw of headers.getSetCookie()) {
      const [pair, ...attrs] = raw.split(';');
      const eq = pair.indexOf('=');
      if (eq < 0) continue;
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attrs.some((a) => {
        const [k, v = ''] = a.split('=').map((s) => s.trim());
        if (/^max-age$/i.test(k)) return Number(v) <= 0;
        if (/^expires$/i.test(k)) return Date.parse(v) <= Date.now();
        return false;
      });
      if (expired) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  header() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }
}

async function wrap(res) {
  const text = await res.text();
  return {
    status: res.status,
    headers: res.headers,
    text,
    json: () => JSON.parse(text),
    location: res.headers.get('location'),
  };
}

// What fetch gives, over node:http from the given local address (fetch cannot
// choose it): another machine on the network, as far as the server can tell.
function fetchFrom(localAddress, url, { method, body, headers }) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, localAddress, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (let i = 0; i < res.rawHeaders.length; i += 2) h.append(res.rawHeaders[i], res.rawHeaders[i + 1]);
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: h, text: async () => text });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

/**
 * An HTTP client of one visitor: it keeps the cookies the server sets and never
 * follows redirects (each answer's `location` tells where it points).
 * Every method resolves to { status, headers, text, json(), location }.
 * `from`: a loopback address of its own ('127.0.0.2', ...), so the server sees
 * another client address.
 */
export function client(server, { from } = {}) {
  const base = typeof server === 'string' ? server : server.baseUrl;
  const jar = new CookieJar();

  async function request(method, urlPath, { body, headers = {} } = {}) {
    const h = { ...headers };
    const cookie = jar.header();
    if (cookie) h.cookie = cookie;
    const url = new URL(urlPath, base);
    const res = from
      ? await fetchFrom(from, url, { method, body, headers: h })
      : await fetch(url, { method, body, headers: h, redirect: 'manual' });
    jar.store(res.headers);
    return wrap(res);
  }

  return {
    jar,
    cookies: () => Object.fromEntries(jar.cookies),
    request,
    get: (p, opts) => request('GET', p, opts),
    delete: (p, opts) => request('DELETE', p, opts),
    /** fields: an object, or an array of [name, value] pairs to repeat a name. */
    postForm(p, fields = {}) {
      const pairs = Array.isArray(fields) ? fields : Object.entries(fields);
      const body = new URLSearchParams(pairs.map(([k, v]) => [k, String(v)])).toString();
      return request('POST', p, { body, headers: { 'content-type': 'application/x-www-form-urlencoded' } });
    },
    postJson: (p, obj) => request('POST', p, { body: JSON.stringify(obj), headers: { 'content-type': 'application/json' } }),
    /** formData: a FormData; fetch writes the boundary. */
    postMultipart: (p, formData) => request('POST', p, { body: formData }),
    login(username, password) {
      return this.postForm('/login', { username, password });
    },
  };
}

/**
 * A till's browser as far as one kept-alive connection from `from` goes: `postJson`
 * resolves to { status, reused }, `reused` telling whether the request went on the
 * connection of the one before; `close()` lets the connection go.
 */
export function keptAliveClient(server, { from, cookie = '' } = {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: from });
  const postJson = (urlPath, payload) => new Promise((resolve, reject) => {
    const body = JSON.stringify(payload);
    const req = http.request(new URL(urlPath, server.baseUrl), {
      method: 'POST', agent, headers: { cookie, 'content-type': 'application/json' },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, reused: req.reusedSocket }));
    });
    req.on('error', reject);
    req.end(body);
  });
  return { postJson, close: () => agent.destroy() };
}

// ---------------------------------------------------------------- browser

// How long a page's waits (a selector, a navigation, a click's target) may take before
// they fail: they end as soon as their outcome comes, and a Chromium on a busy machine
// answers in seconds what takes milliseconds on a quiet one.
const PAGE_TIMEOUT_MS = 60_000;

/**
 * Debian's headless Chromium under playwright-core, with a fresh profile; never a
 * downloaded browser. Its contexts and pages wait PAGE_TIMEOUT_MS at most. Close it
 * with `await browser.close()`.
 */
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.POS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const newContext = browser.newContext.bind(browser); // browser.newPage() goes through it too
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(PAGE_TIMEOUT_MS);
    return context;
  };
  return browser;
}

// True when the page is no wider than its window: nothing scrolls sideways.
export function noHorizontalScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

/**
 * Cells that a box scrolling sideways (`.table-responsive`) shows only in part,
 * as it rests: partly under the row's pinned actions (`.row-actions`) or, with
 * `boxEdges`, partly beyond the box's edges. A cell hidden whole (beneath the
 * actions, or scrolled away) is not cut. Resolves to "table id: text, shown px
 * of width" lines.
 */
export function cutCells(page, { boxEdges = false } = {}) {
  return page.$$eval('.table-responsive', (boxes, edges) => boxes.flatMap((box) => {
    const view = box.getBoundingClientRect();
    const left = view.left + box.clientLeft;
    const right = left + box.clientWidth;
    const cut = [];
    for (const row of box.querySelectorAll('tr')) {
      const pinned = row.querySelector(':scope > .row-actions')?.getBoundingClientRect();
      for (const cell of row.children) {
        const r = cell.getBoundingClientRect();
        if (cell.classList.contains('row-actions') || r.width === 0) continue;
        const from = Math.max(r.left, left);
        const to = Math.min(r.right, right);
        const under = pinned ? Math.max(0, Math.min(to, pinned.right) - Math.max(from, pinned.left)) : 0;
        const shown = to - from - under;
        if (shown <= 1) continue;
        if (under > 1 || (edges && to - from < r.width - 1)) {
          cut.push(`${box.querySelector('table')?.id}: ${cell.textContent.trim().slice(0, 24)}, ${Math.round(shown)} of ${Math.round(r.width)} px`);
        }
      }
    }
    return cut;
  }), boxEdges);
}

/**
 * A fresh browser context (made with `contextOptions`) signed in through the real
 * sign-in form. Script errors of the page are collected in `errors`. Resolves to
 * { context, page, errors }.
 */
export async function signedInPage(browser, server,
  { username = 'admin', password = DEFAULT_ADMIN_PASSWORD, contextOptions = {} } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.baseUrl}/login`);
  await page.fill('#username', username);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
  return { context, page, errors };
}

/** Run in the page: true once the canvas with that id holds a pixel that is not fully transparent. */
export function canvasHasInk(id) {
  const canvas = document.getElementById(id);
  if (!canvas || !canvas.width || !canvas.height) return false;
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
  return false;
}
