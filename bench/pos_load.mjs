// Load on the main road of a sale: many waiters sign in at once, then each one
// keeps saving its own table's order (twice, the second time with more of
// everything) and checking it out, as fast as the server answers, while some
// screens listen on the real-time channel. Reports requests per second and the
// median and 99th-percentile latency per kind of request.
//
//   node bench/pos_load.mjs [--clients 50] [--seconds 20] [--screens 20] [--receipts 0]
//                           [--threads 4] [--road full|saves] [--raw [--slices 5]]
//                           [--url http://127.0.0.1:8080 --user admin --password ...]
//
// --road saves leaves the checkout out: each waiter only saves its order, once
// with one of everything, once with three.
//
// With a server of its own, the script also prints the server's CPU time per
// request (user and kernel, from /proc). --raw first captures, with MariaDB's
// general log, the statements the server sends for each waiter's two saves, and
// has build/raw_replay send exactly those, one connection per waiter: the pace
// of the database alone, to set the server's against. The raw client and the
// road take turns, --slices times (5) each for an equal share of --seconds, so
// that the machine's slow and quick spells fall on both alike.
//
// The waiters are spread over --threads worker threads, so that one busy event
// loop on the client side does not cap what is measured.
//
// --receipts N first fills the receipt table with N old receipts (codes "F" and
// seven digits, apart from the sales' own), to see whether a sale slows down as
// the history grows.
//
// Without --url it starts build/pos-server (or POS_SERVER_BIN) on a fresh
// database through the test harness (POS_TEST_DB_* must be set) and seeds the
// catalogue itself. With --url the products "Bench tea" (each) and "Bench pot"
// (a kit) must exist with enough stock, and tables 9001.. must be free.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { parseArgs } from 'node:util';
import http from 'node:http';
import path from 'node:path';
import { io } from 'socket.io-client';

const { values } = parseArgs({
  options: {
    clients: { type: 'string', default: '50' },
    seconds: { type: 'string', default: '20' },
    screens: { type: 'string', default: '20' },
    receipts: { type: 'string', default: '0' },
    threads: { type: 'string', default: '4' },
    road: { type: 'string', default: 'full' },
    raw: { type: 'boolean', default: false },
    slices: { type: 'string', default: '5' },
    url: { type: 'string' },
    user: { type: 'string', default: 'admin' },
    password: { type: 'string', default: 'admin-test-pass' },
  },
});
const clients = Number(values.clients);
const seconds = Number(values.seconds);
const screens = Number(values.screens);
const oldReceipts = Number(values.receipts);
const threads = Math.max(1, Number(values.threads));
const FIRST_TABLE = 9001;
const withCheckout = values.road !== 'saves';

const now = () => Number(process.hrtime.bigint()) / 1e6;

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

class Recorder {
  constructor() { this.kinds = new Map(); }
  add(kind, ms, ok) {
    if (!this.kinds.has(kind)) this.kinds.set(kind, { times: [], errors: 0 });
    const k = this.kinds.get(kind);
    k.times.push(ms);
    if (!ok) k.errors++;
  }
  merge(kind, times, errors) {
    if (!this.kinds.has(kind)) this.kinds.set(kind, { times: [], errors: 0 });
    const k = this.kinds.get(kind);
    for (const t of times) k.times.push(t);
    k.errors += errors;
  }
  report(title, elapsedMs) {
    console.log(`\n${title} (${(elapsedMs / 1000).toFixed(1)} s)`);
    console.log('kind            requests   req/s    p50 ms   p99 ms  errors');
    let all = [];
    let errors = 0;
    for (const [kind, { times, errors: e }] of this.kinds) {
      const sorted = [...times].sort((a, b) => a - b);
      all = all.concat(times);
      errors += e;
      console.log(`${kind.padEnd(14)} ${String(times.length).padStart(9)} ${(times.length / (elapsedMs / 1000)).toFixed(1).padStart(7)}`
        + ` ${percentile(sorted, 50).toFixed(1).padStart(8)} ${percentile(sorted, 99).toFixed(1).padStart(8)} ${String(e).padStart(7)}`);
    }
    if (this.kinds.size > 1) {
      all.sort((a, b) => a - b);
      console.log(`${'all'.padEnd(14)} ${String(all.length).padStart(9)} ${(all.length / (elapsedMs / 1000)).toFixed(1).padStart(7)}`
        + ` ${percentile(all, 50).toFixed(1).padStart(8)} ${percentile(all, 99).toFixed(1).padStart(8)} ${String(errors).padStart(7)}`);
    }
  }
}

const order = (n) => ({ cart: [{ product_name: 'Bench tea', quantity: n }, { product_name: 'Bench pot', quantity: n }] });

// One waiter's browser: keeps its session cookie and one kept-alive connection.
// node:http rather than fetch: fetch costs the client about 0.5 ms a request on
// this machine, which would be counted against the server. `localAddress`: the
// address it connects from (each till has its own; the server shares its sign-ins
// out by address).
function waiter(base, initialCookie = '', localAddress = undefined) {
  let cookie = initialCookie;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress });
  return {
    cookie: () => cookie,
    request(method, path, body, form) {
      const headers = {};
      if (cookie) headers.cookie = cookie;
      let payload;
      if (form) {
        headers['content-type'] = 'application/x-www-form-urlencoded';
        payload = new URLSearchParams(form).toString();
      } else if (body !== undefined) {
        headers['content-type'] = 'application/json';
        payload = JSON.stringify(body);
      }
      if (payload !== undefined) headers['content-length'] = Buffer.byteLength(payload);
      return new Promise((resolve, reject) => {
        const req = http.request(base + path, { method, headers, agent }, (res) => {
          const set = (res.headers['set-cookie'] ?? []).map((c) => c.split(';')[0]).find((c) => c.startsWith('session='));
          if (set) cookie = set;
          res.resume();
          res.on('end', () => resolve(res.statusCode));
          res.on('error', reject);
        });
        req.on('error', reject);
        req.end(payload);
      });
    },
  };
}

async function timed(rec, kind, work, okStatus) {
  const start = now();
  let status = 0;
  try { status = await work(); } catch { status = -1; }
  rec.add(kind, now() - start, status === okStatus);
  return status;
}

// One thread's share of the waiters: each loops on its own table until the
// deadline; the thread hands back its timings.
async function runWaiters(base, shares, deadline, withCheckout) {
  const times = { save_cart: [], checkout: [] };
  const errors = { save_cart: 0, checkout: 0 };
  let sales = 0;
  const rec = { add(kind, ms, ok) { times[kind].push(ms); if (!ok) errors[kind]++; } };
  await Promise.all(shares.map(async ({ cookie, table }) => {
    const w = waiter(base, cookie);
    while (now() < deadline) {
      await timed(rec, 'save_cart', () => w.request('POST', `/save_cart/${table}`, order(1)), 200);
      await timed(rec, 'save_cart', () => w.request('POST', `/save_cart/${table}`, order(3)), 200);
      if (withCheckout && await timed(rec, 'checkout', () => w.request('POST', `/checkout/${table}`, { discount_percent: 10 }), 200) === 200) sales++;
    }
  }));
  return { times, errors, sales };
}

if (!isMainThread) {
  const { base, shares, deadline, withCheckout } = workerData;
  parentPort.postMessage(await runWaiters(base, shares, deadline, withCheckout));
  await new Promise((r) => setTimeout(r, 50)); // let the message leave
  process.exit(0);
}

let server;
let base = values.url;
if (!base) {
  const { startServer } = await import('../tests/lib/harness.mjs');
  const { addProduct, addRecipeLine, addTables, seedCatalogue } = await import('../tests/lib/pos_fixtures.mjs');
  server = await startServer();
  base = server.baseUrl;
  const cat = await seedCatalogue(server, 'bench');
  const tea = await addProduct(server, cat, { name: 'Bench tea', price: 12.5, stock: 1e9, tax: true });
  const leaf = await addProduct(server, cat, { name: 'Bench leaf', stock: 1e9, ingredient: true });
  const pot = await addProduct(server, cat, { name: 'Bench pot', price: 30, type: 'kit' });
  await addRecipeLine(server, pot, leaf, 0.25);
  await addRecipeLine(server, pot, tea, 1);
  await addTables(server, Array.from({ length: clients }, (_, i) => FIRST_TABLE + i));
  // The checkout gives a discount, which takes its own flag.
  await server.sql("UPDATE user_permission SET can_apply_discounts = 1 WHERE user_id = (SELECT id FROM `user` WHERE username = 'admin')");
  if (oldReceipts > 0) await fillReceipts(server, oldReceipts);
}

// Old, ended table receipts spread over a year, written in chunks so no single
// transaction grows huge.
async function fillReceipts(db, count) {
  const started = now();
  const [{ id: userId }] = await db.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const chunk = 200_000;
  for (let first = 1; first <= count; first += chunk) {
    const last = Math.min(count, first + chunk - 1);
    await db.sql(
      `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status,
         cancelled_amount, created_at, statust, service_type)
       SELECT CONCAT('F', LPAD(seq, 7, '0')), 1 + seq % 40, ?, 50, 0, 57, 'completed', 0,
         NOW() - INTERVAL (seq % 525600) MINUTE, 'ended', 'table'
       FROM seq_${first}_to_${last}`, [userId]);
  }
  console.log(`${count} old receipts written in ${((now() - started) / 1000).toFixed(1)} s`);
}

// The server's CPU time so far, in ms: user and kernel.
async function serverCpu() {
  if (!server) return null;
  const { readFile } = await import('node:fs/promises');
  const stat = await readFile(`/proc/${server.process.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const tick = 1000 / 100; // USER_HZ
  return { user: Number(fields[11]) * tick, system: Number(fields[12]) * tick };
}


// The statements the server sends for each waiter's two saves, one list per
// waiter, captured with the general log while the waiters save one at a time.
async function captureSaves(waiters) {
  const { spawnSync } = await import('node:child_process');
  const { writeFileSync } = await import('node:fs');
  const { repoRoot } = await import('../tests/lib/harness.mjs');
  await server.sql("SET GLOBAL log_output = 'TABLE'");
  await server.sql('TRUNCATE mysql.general_log');
  await server.sql('SET GLOBAL general_log = 1');
  try {
    // The lines exist before the captured saves, as they do in the road's loop.
    for (let i = 0; i < waiters.length; i++) await waiters[i].request('POST', `/save_cart/${FIRST_TABLE + i}`, order(3));
    await new Promise((r) => setTimeout(r, 100));
    for (let i = 0; i < waiters.length; i++) {
      await server.sql(`SELECT 'raw_replay mark ${i}'`);
      await waiters[i].request('POST', `/save_cart/${FIRST_TABLE + i}`, order(1));
      await waiters[i].request('POST', `/save_cart/${FIRST_TABLE + i}`, order(3));
      await new Promise((r) => setTimeout(r, 100)); // what runs after the answer
    }
    await server.sql("SELECT 'raw_replay mark end'");
  } finally {
    await server.sql('SET GLOBAL general_log = 0');
  }
  // Only this database's connections: other clients of the same MariaDB are logged too.
  const rows = await server.sql(
    `SELECT CONVERT(argument USING utf8mb4) AS text FROM mysql.general_log
     WHERE command_type = 'Query' AND thread_id IN (SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ?)`,
    [server.dbName]);
  const lists = [];
  let current = null;
  for (const { text } of rows) {
    if (text.startsWith("SELECT 'raw_replay mark")) {
      if (current) lists.push(current);
      current = [];
    } else if (current && !/^SET /.test(text)) {
      current.push(text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n'));
    }
  }
  const file = `/tmp/raw_replay_${process.pid}.txt`;
  writeFileSync(file, lists.map((l) => `${l.join('\n')}\n--\n`).join(''));
  console.log(`\nCaptured ${lists.length} lists of ${lists[0]?.length} statements for two saves:`);
  for (const text of lists[0] ?? []) console.log(`  ${text.slice(0, 110)}`);
  return { file, connections: lists.length };
}

// The raw client's pace for `secs` seconds: ms a save.
async function replaySaves({ file }, secs) {
  const { spawnSync } = await import('node:child_process');
  const { repoRoot } = await import('../tests/lib/harness.mjs');
  const replay = spawnSync(path.join(repoRoot, 'build', 'raw_replay'), [file, String(secs)], {
    env: { ...process.env, RAW_REPLAY_DB: server.dbName }, encoding: 'utf8',
  });
  if (replay.status !== 0) throw new Error(`raw_replay failed (${replay.signal ?? replay.status} ${replay.error ?? ""}): ${replay.stderr}`);
  return Number(/ms_per_round ([\d.]+)/.exec(replay.stdout)[1]) / 2;
}

// The waiters on the road for `ms`, spread over the client threads.
async function runRoad(waiters, ms) {
  const deadline = now() + ms;
  const shares = Array.from({ length: threads }, () => []);
  waiters.forEach((w, i) => shares[i % threads].push({ cookie: w.cookie(), table: FIRST_TABLE + i }));
  return Promise.all(shares.filter((s) => s.length).map((share) => new Promise((resolve, reject) => {
    const worker = new Worker(new URL(import.meta.url), { workerData: { base, shares: share, deadline, withCheckout }, argv: [] });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

try {
  // Sign-in: every waiter at once (each password check is a deliberate ~0.2 s of hashing).
  const signIn = new Recorder();
  // On loopback each waiter connects from an address of its own, as tills do.
  const loopback = /^http:\/\/(127\.0\.0\.1|localhost)[:/]/.test(base);
  const tillAddress = (i) => (loopback ? `127.1.${Math.floor(i / 250)}.${(i % 250) + 1}` : undefined);
  const waiters = Array.from({ length: clients }, (_, i) => waiter(base, '', tillAddress(i)));
  let start = now();
  await Promise.all(waiters.map((w) => timed(signIn, 'sign-in', () =>
    w.request('POST', '/login', undefined, { username: values.user, password: values.password }), 302)));
  signIn.report(`Sign-in, ${clients} waiters at once`, now() - start);
  // A refused sign-in also sets a cookie (its flash): ask a guarded page instead.
  const guarded = await Promise.all(waiters.map((w) => w.request('GET', '/get_table_statistics')));
  const refused = guarded.filter((status) => status !== 200).length;
  if (refused) throw new Error(`${refused} of ${clients} sign-ins were refused; check --user and --password`);

  // Screens that follow the tables, as open pages do.
  const sockets = [];
  let events = 0;
  for (let i = 0; i < screens; i++) {
    const socket = io(base, { transports: ['polling', 'websocket'], extraHeaders: { cookie: waiters[0].cookie() }, reconnection: false, forceNew: true });
    await new Promise((resolve, reject) => {
      socket.once('connection_established', resolve);
      socket.once('connect_error', reject);
    });
    socket.on('table_updated', () => events++);
    sockets.push(socket);
  }

  const captured = values.raw && server ? await captureSaves(waiters) : null;

  // With --raw the road and the raw client take turns in short slices, so that a
  // slow spell of the machine (the disk's flushes vary) falls on both alike.
  const slices = captured ? Math.max(1, Number(values.slices)) : 1;
  const sliceMs = (seconds * 1000) / slices;
  const road = new Recorder();
  const paces = [];
  let sales = 0;
  let elapsed = 0;
  let cpuSpent = { user: 0, system: 0 };
  for (let slice = 0; slice < slices; slice++) {
    const raw = captured ? await replaySaves(captured, sliceMs / 1000) : null;
    const cpuBefore = await serverCpu();
    const start = now();
    const results = await runRoad(waiters, sliceMs);
    elapsed += now() - start;
    const cpuAfter = await serverCpu();
    if (cpuBefore) {
      cpuSpent = { user: cpuSpent.user + cpuAfter.user - cpuBefore.user, system: cpuSpent.system + cpuAfter.system - cpuBefore.system };
    }
    const saves = [];
    for (const r of results) {
      sales += r.sales;
      saves.push(...r.times.save_cart);
      for (const kind of ['save_cart', 'checkout']) road.merge(kind, r.times[kind], r.errors[kind]);
    }
    if (raw) paces.push({ raw, server: mean(saves) });
  }
  road.report(`${withCheckout ? 'Save, save, checkout' : 'Save, save'}: ${clients} waiters, ${screens} listening screens`, elapsed);
  console.log(`\n${sales} sales, ${(sales / (elapsed / 1000)).toFixed(1)} per second; ${events} table_updated received by the screens`);
  const requests = [...road.kinds.values()].reduce((n, k) => n + k.times.length, 0);
  if (server && requests) {
    const user = cpuSpent.user / requests;
    const system = cpuSpent.system / requests;
    console.log(`Server CPU per request: ${(user + system).toFixed(3)} ms (user ${user.toFixed(3)}, kernel ${system.toFixed(3)})`);
  }
  if (paces.length) {
    console.log(`Raw client, ${captured.connections} connections, then the server, in ${slices} slices of ${(sliceMs / 1000).toFixed(1)} s:`);
    for (const p of paces) {
      console.log(`  a save: ${p.server.toFixed(2)} ms through the server, ${p.raw.toFixed(2)} ms raw: ${(p.raw / p.server).toFixed(2)}`);
    }
    const rawSave = mean(paces.map((p) => p.raw));
    const serverSave = mean(paces.map((p) => p.server));
    const ratios = paces.map((p) => p.raw / p.server).sort((a, b) => a - b);
    console.log(`A save: ${serverSave.toFixed(2)} ms through the server, ${rawSave.toFixed(2)} ms raw: `
      + `${(rawSave / serverSave).toFixed(2)} of the database's pace (slices ${ratios[0].toFixed(2)} to ${ratios.at(-1).toFixed(2)})`);
  }
  for (const s of sockets) s.disconnect();
} finally {
  await server?.stop();
}
