// Sales during a sign-in flood: one waiter saves a table's order and reads it back
// (save_cart, get_cart_items) one request after another, first on an idle server,
// then while many anonymous clients post wrong passwords for an existing user to
// /login as fast as they are answered (each one costs a password check). The flood
// runs in a thread of its own, so its answers do not delay the measuring client. Reports the median and 99th percentile of each, idle and flooded,
// and how many sign-ins per second the flood got answered.
//
//   node bench/signin_flood.mjs [--flooders 200] [--rounds 200]
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { client, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn } from '../tests/lib/pos_fixtures.mjs';

const { values } = parseArgs({
  options: {
    flooders: { type: 'string', default: '200' },
    rounds: { type: 'string', default: '200' },
  },
});
const flooders = Number(values.flooders);
const rounds = Number(values.rounds);

const now = () => Number(process.hrtime.bigint()) / 1e6;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function measure(waiter, table) {
  const times = { save_cart: [], get_cart_items: [] };
  for (let i = 1; i <= rounds; i++) {
    let t = now();
    const saved = await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Bench tea', quantity: i }] });
    times.save_cart.push(now() - t);
    t = now();
    const read = await waiter.get(`/get_cart_items/${table}`);
    times.get_cart_items.push(now() - t);
    if (saved.status !== 200 || read.status !== 200) throw new Error(`answers ${saved.status} / ${read.status}`);
  }
  return times;
}

function row(label, times) {
  const cells = Object.entries(times).map(([kind, list]) => {
    const sorted = [...list].sort((a, b) => a - b);
    return `${kind} p50 ${percentile(sorted, 50).toFixed(1)} ms, p99 ${percentile(sorted, 99).toFixed(1)} ms`;
  });
  console.log(`${label.padEnd(8)} ${cells.join(' | ')}`);
}

// The flood: every client signs in again as soon as it is answered, until told to stop.
async function floodThread() {
  let flooding = true;
  let answered = 0;
  parentPort.on('message', () => (flooding = false));
  const report = setInterval(() => parentPort.postMessage(answered), 100);
  await Promise.all(Array.from({ length: workerData.flooders }, async () => {
    const visitor = client(workerData.baseUrl);
    while (flooding) {
      await visitor.login('admin', 'wrong');
      answered++;
    }
  }));
  clearInterval(report);
  parentPort.postMessage(answered);
  parentPort.close();
}

async function main() {
  const server = await startServer();
  try {
    const catalogue = await seedCatalogue(server);
    await addProduct(server, catalogue, { name: 'Bench tea', price: 5, stock: 1e9 });
    const waiter = await signedIn(client, server);
    await measure(waiter, 1); // warm-up: connections, caches

    const idle = await measure(waiter, 2);

    let answered = 0;
    const flood = new Worker(new URL(import.meta.url), { workerData: { flooders, baseUrl: server.baseUrl } });
    flood.on('message', (n) => (answered = n));
    const ended = new Promise((r) => flood.on('exit', r));
    while (answered < flooders) await new Promise((r) => setTimeout(r, 20));
    const floodStart = now();
    const startCount = answered;
    const flooded = await measure(waiter, 3);
    const floodSeconds = (now() - floodStart) / 1000;
    const rate = (answered - startCount) / floodSeconds;
    flood.postMessage('stop');
    await ended;

    console.log(`${rounds} rounds of save_cart + get_cart_items; ${flooders} clients posting wrong passwords`);
    row('idle', idle);
    row('flooded', flooded);
    console.log(`sign-in answers during the flood: ${rate.toFixed(0)} per second`);
  } finally {
    await server.stop();
  }
}

if (isMainThread) await main();
else await floodThread();
