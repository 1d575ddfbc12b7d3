// Tills during a flood of back-office work: `--accounts` accounts, each with
// `--connections` kept-alive connections from a loopback address of its own (127.0.0.2
// on), each asking for `--route` again as soon as it is answered: `export`, the sales
// export of the whole seeded year; `report`, the sales report page of that year;
// `dashboard`, the dashboard (accounts holding the report flag); `purchases`, the
// purchases list page, and `api_purchases`, its JSON, over `--purchases` purchase
// invoices (accounts without any flag); `damaged`, the damaged-goods page over as many
// write-offs (accounts holding the inventory flag). `--pace` sets how the flood reads
// each answer: `full`, as fast as it comes (on kept-alive connections); a pace such as
// `64k` or `512k` (bytes a second, `k` KiB, `m` MiB), each answer on a connection of its
// own that takes at most that much a second; `0`, a connection that takes nothing
// until the server ends it, then asks again. The flood runs in a thread of its
// own. Meanwhile, one after another, the tills: the sign-in page (GET /login on a new
// connection from an address of its own), another waiter's save of one line on its
// kept-alive connection, and a counter sale by the administrator, each checked
// stored. For each setting it prints their median, p99 and longest times, the flood's
// answers per second and the server's peak memory (VmRSS sampled every 50 ms, and
// VmHWM); with a pace, also what the flood's readers took a second, and the answers
// cut short (the connection ended before the answer's length) with how long after
// their request. Beside the tills, another account holding the report flag asks for a
// small report page (the returned products) again and again, 500 ms after each answer,
// from an address of its own: the back office's threads are shared by all accounts,
// so its times say whether the flood keeps the other managers out. It also prints the
// peak of the temporary disk that the server's answers hold: the deleted regular files
// under TMPDIR that the server keeps open (read through /proc/PID/fd four times a
// second), with what they and the server's memory were at the flood's end, and the
// files left 5 s after its readers went. A server past `--memory-ceiling` MiB has its flood stopped at once, so a
// server without bounds does not take the machine's memory.
//
//   node bench/back_office_flood.mjs [--accounts 4,8] [--connections 32] [--route export,report]
//                                    [--pace full,64k,0] [--receipts 100000] [--purchases 20000]
//                                    [--seconds 20] [--memory-ceiling 4096]
//
// Every combination of the lists runs in turn on one server, `--seconds` each, over
// `--receipts` receipts of 2025 (seeded once, when a route reads them) and `--purchases`
// purchases and write-offs of 2022 to 2024 (likewise). It starts build/pos-server (or
// POS_SERVER_BIN, with the environment's POS_BACK_OFFICE_WORKERS, POS_WORKERS_PER_CLIENT,
// POS_WORKERS, POS_ANSWER_DISK_MIB and TMPDIR) on a fresh database through the test
// harness (POS_TEST_DB_* must be set), loopback only.
import { readdirSync, readFileSync, readlinkSync, realpathSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import { parseArgs } from 'node:util';
import { parentPort, Worker, workerData } from 'node:worker_threads';
import { client, keptAliveClient, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../tests/lib/pos_fixtures.mjs';
import { seedPurchases, seedWriteOffs } from '../tests/lib/purchase_fixtures.mjs';
import { slowReader } from '../tests/lib/raw_http.mjs';
import { seedSales } from '../tests/lib/sales_fixtures.mjs';
import { floodBench, floodFromThread, floodRequest, now, probeTills } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    accounts: { type: 'string', default: '4,8' },
    connections: { type: 'string', default: '32' },
    route: { type: 'string', default: 'export,report' },
    receipts: { type: 'string', default: '100000' },
    purchases: { type: 'string', default: '20000' },
    pace: { type: 'string', default: 'full' },
    seconds: { type: 'string', default: '20' },
    'memory-ceiling': { type: 'string', default: '4096' },
  },
});
const list = (text) => text.split(',').map((v) => v.trim()).filter(Boolean);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const YEAR = 'start_date=2025-01-01&end_date=2025-12-31';
const REPORTS = ['can_view_reports'];
// Each route's path, the flags of the accounts that flood it, and what it reads.
const ROUTES = {
  export: { path: `/reports/sales/export-excel?${YEAR}`, flags: REPORTS, reads: 'sales' },
  report: { path: `/reports/sales?${YEAR}`, flags: REPORTS, reads: 'sales' },
  dashboard: { path: '/Qormel/Dashboard/dashboard', flags: REPORTS, reads: 'sales' },
  purchases: { path: '/list_purchases', flags: [], reads: 'purchases' },
  api_purchases: { path: '/api/purchases', flags: [], reads: 'purchases' },
  damaged: { path: '/damaged_products', flags: ['can_manage_inventory'], reads: 'purchases' },
};
const statusMiB = (pid, field) =>
  Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
const MiB = 1024 * 1024;
// The report page another account asks for while the flood runs: small, on the back office.
const OTHER_REPORT = '/reports/return-products';
const OTHER_FROM = '127.0.0.201';

// The bytes of the deleted regular files under `dir` that process `pid` holds open,
// and how many there are: the temporary files of its answers (a file open twice
// counts once). A descriptor closed while it is read is left out.
function heldTemporaryFiles(pid, dir) {
  const seen = new Map();
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return { bytes: 0, files: 0 };
  }
  for (const fd of fds) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (!target.startsWith(`${dir}/`) || !target.endsWith(' (deleted)')) continue;
      const st = statSync(`/proc/${pid}/fd/${fd}`);
      if (st.isFile()) seen.set(`${st.dev}:${st.ino}`, st.size);
    } catch { /* closed meanwhile */ }
  }
  return { bytes: [...seen.values()].reduce((a, b) => a + b, 0), files: seen.size };
}

// Another account's report page, asked for again 500 ms after each answer until
// `stopped()`, each on a new connection from OTHER_FROM. A request still waiting at
// the stop is given up and counted as unanswered, with how long it had waited.
async function probeOtherReport(server, cookie, stopped) {
  const times = [];
  const statuses = {};
  let waiting = null;
  while (!stopped()) {
    const t = now();
    const status = await new Promise((resolve) => {
      const req = http.get(new URL(OTHER_REPORT, server.baseUrl),
        { agent: false, localAddress: OTHER_FROM, headers: { cookie } }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
          res.on('close', () => resolve(res.complete ? res.statusCode : stopped() ? 'given up' : 'cut short'));
        });
      req.on('error', (e) => resolve(stopped() ? 'given up' : `error (${e.code ?? e.message})`));
      const look = setInterval(() => {
        if (!stopped()) return;
        clearInterval(look);
        req.destroy();
      }, 100);
      req.on('close', () => clearInterval(look));
    });
    if (status === 'given up') {
      waiting = now() - t;
      break;
    }
    times.push(now() - t);
    statuses[status] = (statuses[status] ?? 0) + 1;
    await sleep(500);
  }
  return { times, statuses, waiting };
}

// Bytes a second of a `--pace` value; null for `full`.
function paceOf(text) {
  if (text === 'full') return null;
  const m = /^(\d+(?:\.\d+)?)([km]?)$/i.exec(text);
  if (!m) throw new Error(`a pace is full, 0 or a number of bytes a second (64k, 1m): ${text}`);
  return Number(m[1]) * { '': 1, k: 1024, m: 1024 * 1024 }[m[2].toLowerCase()];
}

// The flood: each connection asks again as soon as it is answered, until told to stop.
async function floodThread() {
  const { baseUrl, cookies, connections, path, pace } = workerData;
  if (pace !== null) return pacedFlood();
  const agents = cookies.map((_, a) => new http.Agent({
    keepAlive: true, maxSockets: connections, localAddress: `127.0.0.${2 + a}`,
  }));
  await floodFromThread(agents, cookies.flatMap((cookie, a) => Array.from({ length: connections },
    () => () => floodRequest(new URL(path, baseUrl), { agent: agents[a], headers: { cookie } }))));
}

// The flood at a pace: each reader asks on a connection of its own, reads the answer
// at the pace (a reader that takes nothing writes an empty line each second, which
// the server leaves unread, to learn that it was cut), and asks again once the
// answer is whole or the connection ended. It reports what it took and the answers
// cut short, with the seconds from each one's request to its end.
async function pacedFlood() {
  const { baseUrl, cookies, connections, path, pace } = workerData;
  const port = Number(new URL(baseUrl).port);
  let flooding = true;
  const live = new Set();
  const tally = { answered: 0, statuses: {}, bytes: 0, cutAfter: [] };
  const report = () => parentPort.postMessage({
    ...tally, bytes: tally.bytes + [...live].reduce((sum, r) => sum + r.received(), 0),
  });
  parentPort.on('message', () => {
    flooding = false;
    report();
    live.forEach((r) => r.socket.destroy());
  });
  const timer = setInterval(report, 200);
  await Promise.all(cookies.flatMap((cookie, a) => Array.from({ length: connections }, async () => {
    while (flooding) {
      const asked = Date.now();
      const reader = slowReader(port, path, { cookie, from: `127.0.0.${2 + a}`, bytesPerSecond: pace });
      live.add(reader);
      const probe = pace === 0 ? setInterval(() => reader.socket.write('\r\n'), 1000) : null;
      const answer = await reader.done;
      clearInterval(probe);
      live.delete(reader);
      tally.bytes += reader.received();
      if (!flooding) break;
      const outcome = answer.whole ? answer.status : 'cut short';
      tally.statuses[outcome] = (tally.statuses[outcome] ?? 0) + 1;
      if (answer.whole) tally.answered++;
      else tally.cutAfter.push((Date.now() - asked) / 1000);
    }
  })));
  clearInterval(timer);
  report();
  parentPort.close();
}

async function runSetting(ctx, { accounts, connections, route, pace }) {
  const { server, seconds } = ctx;
  const pid = server.process.pid;
  // What the last setting left running (or holding) first ends, for up to a minute.
  for (let i = 0; i < 60 && statusMiB(pid, 'VmRSS') > ctx.memoryCeiling / 2; i++) await sleep(1000);
  let progress = { answered: 0, statuses: {}, bytes: 0, cutAfter: [] };
  const flooders = await ctx.accountsFor(ROUTES[route].flags, accounts);
  const flood = new Worker(new URL(import.meta.url), {
    workerData: {
      baseUrl: server.baseUrl, cookies: flooders.map((m) => m.jar.header()), connections, path: ROUTES[route].path,
      pace: paceOf(pace),
    },
  });
  flood.on('message', (m) => (progress = m));
  const ended = new Promise((r) => flood.on('exit', r));
  // The server's memory while the flood runs; past the ceiling the flood stops.
  const atStart = statusMiB(pid, 'VmRSS');
  let peak = atStart;
  let stoppedAt = null;
  const watch = setInterval(() => {
    peak = Math.max(peak, statusMiB(pid, 'VmRSS'));
    if (peak > ctx.memoryCeiling && stoppedAt === null) {
      stoppedAt = peak;
      flood.postMessage('stop');
    }
  }, 50);
  // The temporary disk the server's answers hold.
  let disk = { bytes: 0, files: 0 };
  const watchDisk = setInterval(() => {
    const held = heldTemporaryFiles(pid, ctx.temporaryDir);
    if (held.bytes > disk.bytes) disk = held;
  }, 250);

  await sleep(2000); // the flood is under way
  const startCount = progress.answered;
  const startBytes = progress.bytes;
  const [{ n: receiptsBefore }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  let tillsDone = false;
  const [tills, other] = await Promise.all([
    probeTills(server, { ...ctx, seconds, stop: () => stoppedAt !== null }).finally(() => (tillsDone = true)),
    probeOtherReport(server, ctx.otherCookie, () => tillsDone || stoppedAt !== null),
  ]);
  const floodSeconds = tills.seconds;
  const rate = (progress.answered - startCount) / floodSeconds;
  const taken = (progress.bytes - startBytes) / floodSeconds;
  // What the answers still waiting for their readers hold as the flood ends.
  const atEnd = statusMiB(pid, 'VmRSS');
  const diskAtEnd = heldTemporaryFiles(pid, ctx.temporaryDir);
  if (stoppedAt === null) flood.postMessage('stop');
  await ended;
  clearInterval(watch);
  clearInterval(watchDisk);
  const [{ n: receiptsAfter }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  const [line] = await server.sql('SELECT quantity FROM cart_item WHERE table_number = 5');
  // What the server still runs for the flood ends before the next setting.
  await sleep(5000);
  const diskAfter = heldTemporaryFiles(pid, ctx.temporaryDir);

  const reading = pace === 'full' ? 'full speed' : `${pace} a second`;
  console.log(`${accounts} accounts x ${connections} connections, ${route}, read at ${reading}, ` +
    `${floodSeconds.toFixed(0)} s`);
  console.log(`  flood: ${rate.toFixed(2)} answered per second; ${JSON.stringify(progress.statuses)}`);
  if (pace !== 'full') {
    const after = [...progress.cutAfter].sort((a, b) => a - b);
    console.log(`  taken: ${((progress.bytes - startBytes) / MiB).toFixed(1)} MiB, ` +
      `${(taken / 1024).toFixed(0)} KiB a second in all; cut short: ${after.length}` +
      (after.length ? `, ${after[0].toFixed(1)} / ${after[after.length >> 1].toFixed(1)} / ${after.at(-1).toFixed(1)} s ` +
        'after their request (first / median / last)' : ''));
  }
  for (const tally of tills.tallies) tally.print();
  const otherTimes = [...other.times].sort((a, b) => a - b);
  console.log(`  another account's report page: ${JSON.stringify(other.statuses)}` +
    (otherTimes.length ? `; median ${otherTimes[(otherTimes.length - 1) >> 1].toFixed(0)} ms, ` +
      `longest ${otherTimes.at(-1).toFixed(0)} ms` : '') +
    (other.waiting === null ? '' : `; one not answered by the end, asked ${(other.waiting / 1000).toFixed(1)} s before`));
  console.log(`  stored: ${Number(receiptsAfter) - Number(receiptsBefore)} of ${tills.sold} answered sales; ` +
    `the table holds ${line?.quantity ?? 0}, last answered save ${tills.lastSaved}`);
  console.log(`  server memory: ${atStart.toFixed(0)} MiB at the start, peak ${peak.toFixed(0)} MiB during the flood, ` +
    `${atEnd.toFixed(0)} MiB at its end, ` +
    `VmHWM ${statusMiB(pid, 'VmHWM').toFixed(0)} MiB` +
    (stoppedAt === null ? '' : `; flood stopped at ${stoppedAt.toFixed(0)} MiB, past the ceiling`));
  const held = ({ bytes, files }) => `${(bytes / MiB).toFixed(1)} MiB in ${files} files`;
  console.log(`  temporary disk held by the server's answers (deleted files under ${ctx.temporaryDir} it keeps open): ` +
    `peak ${held(disk)}, ${held(diskAtEnd)} at the flood's end, ${held(diskAfter)} 5 s after its readers left`);
}

async function main() {
  const server = await startServer({ env: Object.fromEntries(
    ['POS_BACK_OFFICE_WORKERS', 'POS_WORKERS_PER_CLIENT', 'POS_WORKERS', 'POS_ANSWER_DISK_MIB']
      .filter((k) => process.env[k]).map((k) => [k, process.env[k]])) });
  try {
    const routes = list(values.route);
    const unknown = routes.filter((r) => !ROUTES[r]);
    if (unknown.length) throw new Error(`unknown routes: ${unknown.join(', ')}`);
    list(values.pace).forEach(paceOf);
    const reads = new Set(routes.map((r) => ROUTES[r].reads));
    if (reads.has('sales')) {
      const receipts = Number(values.receipts);
      const t0 = now();
      await seedSales(server, receipts);
      await server.sql('ANALYZE TABLE receipt, receipt_item');
      console.log(`seeded ${receipts} receipts over 2025 in ${((now() - t0) / 1000).toFixed(1)} s`);
    }
    const catalogue = await seedCatalogue(server);
    const saleItem = await addProduct(server, catalogue, { name: 'Bench sale', price: 5, stock: 1e9 });
    if (reads.has('purchases')) {
      const purchases = Number(values.purchases);
      const t0 = now();
      await seedPurchases(server, purchases, catalogue);
      const broken = await addProduct(server, catalogue, { name: 'Bench plate', stock: 0 });
      await seedWriteOffs(server, purchases, { productId: broken });
      console.log(`seeded ${purchases} purchases and write-offs over 2022 to 2024 in ${((now() - t0) / 1000).toFixed(1)} s`);
    }
    const admin = await signedIn(client, server);
    // The flooding accounts of each set of flags, made as a setting first needs them.
    const accountSets = new Map();
    const accountsFor = async (flags, count) => {
      const key = flags.join(',');
      if (!accountSets.has(key)) accountSets.set(key, []);
      const made = accountSets.get(key);
      const set = [...accountSets.keys()].indexOf(key);
      while (made.length < count) {
        made.push(await userWithFlags(client, server, admin, `flood${set}_${made.length}`, flags));
      }
      return made.slice(0, count);
    };
    const other = await userWithFlags((s) => client(s, { from: '127.0.0.200' }), server, admin, 'waiter',
      ['can_access_tables_section']);
    const waiter = keptAliveClient(server, { from: '127.0.0.200', cookie: other.jar.header() });
    const manager = await userWithFlags((s) => client(s, { from: OTHER_FROM }), server, admin, 'manager', REPORTS);
    const ctx = { server, seconds: Number(values.seconds), admin, accountsFor, waiter, saleItem,
      otherCookie: manager.jar.header(), temporaryDir: realpathSync(os.tmpdir()),
      memoryCeiling: Number(values['memory-ceiling']) };
    for (const route of routes) {
      for (const accounts of list(values.accounts).map(Number)) {
        for (const connections of list(values.connections).map(Number)) {
          for (const pace of list(values.pace)) await runSetting(ctx, { accounts, connections, route, pace });
        }
      }
    }
    waiter.close();
  } finally {
    await server.stop();
  }
}

await floodBench(main, floodThread);
