// Tills during a flood of back-office work: `--accounts` accounts holding the report
// flags, each with `--connections` kept-alive connections from a loopback address of
// its own (127.0.0.2 on), each asking for `--route` again as soon as it is answered:
// `export`, the sales export of the whole seeded year; `report`, the sales report
// page of that year; `dashboard`, the dashboard. The flood runs in a thread of its own.
// Meanwhile, one after another, the tills: the sign-in page (GET /login on a new
// connection from an address of its own), another waiter's save of one line on its
// kept-alive connection, and a counter sale by the administrator, each checked
// stored. For each setting it prints their median, p99 and longest times and the
// flood's answers per second.
//
//   node bench/back_office_flood.mjs [--accounts 4,8] [--connections 32] [--route export,report]
//                                    [--receipts 100000] [--seconds 20]
//
// Every combination of the lists runs in turn on one server, `--seconds` each, over
// `--receipts` receipts of 2025 (seeded once). It starts build/pos-server (or
// POS_SERVER_BIN, with the environment's POS_BACK_OFFICE_WORKERS and
// POS_WORKERS_PER_CLIENT) on a fresh database through the test harness (POS_TEST_DB_*
// must be set), loopback only.
import http from 'node:http';
import { parseArgs } from 'node:util';
import { Worker, workerData } from 'node:worker_threads';
import { client, keptAliveClient, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../tests/lib/pos_fixtures.mjs';
import { seedSales } from './seed_sales.mjs';
import { floodBench, floodFromThread, floodRequest, now, probeTills } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    accounts: { type: 'string', default: '4,8' },
    connections: { type: 'string', default: '32' },
    route: { type: 'string', default: 'export,report' },
    receipts: { type: 'string', default: '100000' },
    seconds: { type: 'string', default: '20' },
  },
});
const list = (text) => text.split(',').map((v) => v.trim()).filter(Boolean);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const YEAR = 'start_date=2025-01-01&end_date=2025-12-31';
const ROUTES = {
  export: `/reports/sales/export-excel?${YEAR}`,
  report: `/reports/sales?${YEAR}`,
  dashboard: '/Qormel/Dashboard/dashboard',
};

// The flood: each connection asks again as soon as it is answered, until told to stop.
async function floodThread() {
  const { baseUrl, cookies, connections, path } = workerData;
  const agents = cookies.map((_, a) => new http.Agent({
    keepAlive: true, maxSockets: connections, localAddress: `127.0.0.${2 + a}`,
  }));
  await floodFromThread(agents, cookies.flatMap((cookie, a) => Array.from({ length: connections },
    () => () => floodRequest(new URL(path, baseUrl), { agent: agents[a], headers: { cookie } }))));
}

async function runSetting(ctx, { accounts, connections, route }) {
  const { server, seconds } = ctx;
  let progress = { answered: 0, statuses: {} };
  const flood = new Worker(new URL(import.meta.url), {
    workerData: {
      baseUrl: server.baseUrl, cookies: ctx.managers.slice(0, accounts).map((m) => m.jar.header()), connections,
      path: ROUTES[route],
    },
  });
  flood.on('message', (m) => (progress = m));
  const ended = new Promise((r) => flood.on('exit', r));

  await sleep(2000); // the flood is under way
  const startCount = progress.answered;
  const [{ n: receiptsBefore }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  const tills = await probeTills(server, { ...ctx, seconds });
  const floodSeconds = tills.seconds;
  const rate = (progress.answered - startCount) / floodSeconds;
  flood.postMessage('stop');
  await ended;
  const [{ n: receiptsAfter }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  const [line] = await server.sql('SELECT quantity FROM cart_item WHERE table_number = 5');
  // What the server still runs for the flood ends before the next setting.
  await sleep(5000);

  console.log(`${accounts} accounts x ${connections} connections, ${route}, ${floodSeconds.toFixed(0)} s`);
  console.log(`  flood: ${rate.toFixed(2)} answered per second; ${JSON.stringify(progress.statuses)}`);
  for (const tally of tills.tallies) tally.print();
  console.log(`  stored: ${Number(receiptsAfter) - Number(receiptsBefore)} of ${tills.sold} answered sales; ` +
    `the table holds ${line?.quantity ?? 0}, last answered save ${tills.lastSaved}`);
}

async function main() {
  const server = await startServer({ env: Object.fromEntries(
    ['POS_BACK_OFFICE_WORKERS', 'POS_WORKERS_PER_CLIENT', 'POS_WORKERS']
      .filter((k) => process.env[k]).map((k) => [k, process.env[k]])) });
  try {
    const receipts = Number(values.receipts);
    const t0 = now();
    await seedSales(server, receipts);
    await server.sql('ANALYZE TABLE receipt, receipt_item');
    console.log(`seeded ${receipts} receipts over 2025 in ${((now() - t0) / 1000).toFixed(1)} s`);
    const catalogue = await seedCatalogue(server);
    const saleItem = await addProduct(server, catalogue, { name: 'Bench sale', price: 5, stock: 1e9 });
    const admin = await signedIn(client, server);
    const most = Math.max(...list(values.accounts).map(Number));
    const managers = [];
    for (let i = 0; i < most; i++) {
      managers.push(await userWithFlags(client, server, admin, `manager${i}`, ['can_view_reports']));
    }
    const other = await userWithFlags((s) => client(s, { from: '127.0.0.200' }), server, admin, 'waiter',
      ['can_access_tables_section']);
    const waiter = keptAliveClient(server, { from: '127.0.0.200', cookie: other.jar.header() });
    const ctx = { server, seconds: Number(values.seconds), admin, managers, waiter, saleItem };
    for (const route of list(values.route)) {
      for (const accounts of list(values.accounts).map(Number)) {
        for (const connections of list(values.connections).map(Number)) {
          await runSetting(ctx, { accounts, connections, route });
        }
      }
    }
    waiter.close();
  } finally {
    await server.stop();
  }
}

await floodBench(main, floodThread);
