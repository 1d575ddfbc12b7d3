// Tills during one account's flood of large table saves: `--connections` kept-alive
// connections of one waiter account, spread over `--addresses` loopback addresses
// (127.0.0.2 on), each post a save of `--lines` lines (one product a line) again as
// soon as it is answered, to a table of its own (`--tables own`) or all to one table
// (`--tables one`, where the saves queue on the table's lock). The flood runs in a
// thread of its own. Meanwhile, one after another, the tills: the sign-in page
// (GET /login on a new connection from an address of its own), another waiter's save
// of one line on its kept-alive connection, and a counter sale by the administrator.
// For each setting it prints their median, p99 and longest times, the flood's saves
// answered per second, and the database server's resident memory (VmRSS of the
// mariadbd that listens on POS_TEST_DB_PORT) quiet and at its peak.
//
//   node bench/save_flood.mjs [--connections 32,96] [--addresses 1,4] [--tables own,one]
//                             [--lines 200] [--seconds 20] [--rss-cap-mib 4096]
//
// Every combination of the lists runs in turn on one server, `--seconds` each. The
// flood stops early when the database has grown by `--rss-cap-mib` (the database is
// shared with whatever else runs on the machine). It starts build/pos-server (or
// POS_SERVER_BIN) on a fresh database through the test harness (POS_TEST_DB_* must be
// set), loopback only.
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { parseArgs } from 'node:util';
import { Worker, workerData } from 'node:worker_threads';
import { client, keptAliveClient, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../tests/lib/pos_fixtures.mjs';
import { residentKiB } from '../tests/lib/raw_http.mjs';
import { floodBench, floodFromThread, floodRequest, probeTills } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    connections: { type: 'string', default: '32,96' },
    addresses: { type: 'string', default: '1,4' },
    tables: { type: 'string', default: 'own,one' },
    lines: { type: 'string', default: '200' },
    seconds: { type: 'string', default: '20' },
    'rss-cap-mib': { type: 'string', default: '4096' },
  },
});
const list = (text) => text.split(',').map((v) => v.trim()).filter(Boolean);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const itemName = (i) => `Bench item ${i}`;
const FLOOD_TABLE = 100;

// The flood: each connection posts its save again as soon as it is answered, until told to stop.
async function floodThread() {
  const { baseUrl, cookie, connections, addresses, lines, oneTable } = workerData;
  const body = JSON.stringify({ cart: Array.from({ length: lines }, (_, i) => ({ product_name: itemName(i + 1), quantity: 1 })) });
  const agents = Array.from({ length: addresses }, (_, a) => new http.Agent({
    keepAlive: true, maxSockets: Math.ceil(connections / addresses), localAddress: `127.0.0.${2 + a}`,
  }));
  const headers = { cookie, 'content-type': 'application/json' };
  await floodFromThread(agents, Array.from({ length: connections }, (_, i) => () => floodRequest(
    new URL(`/save_cart/${oneTable ? FLOOD_TABLE : FLOOD_TABLE + i}`, baseUrl),
    { agent: agents[i % addresses], method: 'POST', headers, body })));
}

// The mariadbd listening on the test database's port.
function databasePid() {
  const port = process.env.POS_TEST_DB_PORT;
  const out = execFileSync('ss', ['-ltnpH', `sport = :${port}`], { encoding: 'utf8' });
  const m = out.match(/pid=(\d+)/);
  if (!m) throw new Error(`no process found listening on port ${port} (ss -ltnp)`);
  return Number(m[1]);
}

async function runSetting(ctx, { connections, addresses, oneTable }) {
  const { server, db, lines, seconds, capKiB } = ctx;
  const quietKiB = residentKiB(db);
  let peakKiB = quietKiB;
  let capped = false;
  let progress = { answered: 0, statuses: {} };
  const flood = new Worker(new URL(import.meta.url), {
    workerData: { baseUrl: server.baseUrl, cookie: ctx.flooder.jar.header(), connections, addresses, lines, oneTable },
  });
  flood.on('message', (m) => (progress = m));
  const ended = new Promise((r) => flood.on('exit', r));
  const sampler = setInterval(() => {
    peakKiB = Math.max(peakKiB, residentKiB(db));
    if (peakKiB - quietKiB > capKiB) capped = true;
  }, 200);

  await sleep(1000); // the flood is under way
  const startCount = progress.answered;
  const tills = await probeTills(server, { ...ctx, stop: () => capped });
  const floodSeconds = tills.seconds;
  const rate = (progress.answered - startCount) / floodSeconds;
  flood.postMessage('stop');
  await ended;
  // What the server still runs for the flood ends before the next setting.
  await sleep(3000);
  clearInterval(sampler);
  peakKiB = Math.max(peakKiB, residentKiB(db));

  console.log(`${connections} connections from ${addresses} address${addresses > 1 ? 'es' : ''}, ${lines}-line saves ` +
    `to ${oneTable ? 'one table' : 'a table each'}, ${floodSeconds.toFixed(0)} s${capped ? ' (stopped at the memory cap)' : ''}`);
  console.log(`  flood: ${rate.toFixed(0)} saves answered per second; ${JSON.stringify(progress.statuses)}`);
  for (const tally of tills.tallies) tally.print();
  console.log(`  database resident memory: quiet ${(quietKiB / 1024).toFixed(0)} MiB, peak ${(peakKiB / 1024).toFixed(0)} MiB`);
}

async function main() {
  const db = databasePid();
  const server = await startServer();
  try {
    const lines = Number(values.lines);
    const catalogue = await seedCatalogue(server);
    for (let i = 1; i <= lines; i++) await addProduct(server, catalogue, { name: itemName(i), price: 5, stock: 1e9 });
    const saleItem = await addProduct(server, catalogue, { name: 'Bench sale', price: 5, stock: 1e9 });
    const admin = await signedIn(client, server);
    const flooder = await userWithFlags(client, server, admin, 'flooder', ['can_access_tables_section']);
    const other = await userWithFlags((s) => client(s, { from: '127.0.0.20' }), server, admin, 'waiter',
      ['can_access_tables_section']);
    const waiter = keptAliveClient(server, { from: '127.0.0.20', cookie: other.jar.header() });
    const ctx = {
      server, db, lines, seconds: Number(values.seconds), capKiB: Number(values['rss-cap-mib']) * 1024,
      admin, flooder, waiter, saleItem,
    };
    for (const tables of list(values.tables)) {
      for (const connections of list(values.connections).map(Number)) {
        for (const addresses of list(values.addresses).map(Number)) {
          await runSetting(ctx, { connections, addresses, oneTable: tables === 'one' });
        }
      }
    }
    waiter.close();
  } finally {
    await server.stop();
  }
}

await floodBench(main, floodThread);
