// Sales during a flood of line removals with wrong manager passwords: one waiter
// saves a table's order and reads it back (save_cart, get_cart_items) one request
// after another, first on an idle server, then while many signed-in waiters post
// /delete_saved_product with a wrong manager password and no manager name (each one
// that gets checked costs a password check per manager) as fast as they are
// answered. The flood runs in a thread of its own, so its answers do not delay the
// measuring client. Reports the median and 99th percentile of each, idle and
// flooded, and how many removals per second the flood got answered.
//
//   node bench/removal_flood.mjs [--flooders 120] [--accounts 120] [--rounds 200]
//
// The flooders share `accounts` waiter accounts (one each by default: the wait
// that wrong passwords earn is per account). It starts build/pos-server (or
// POS_SERVER_BIN) on a fresh database through the test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { client, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn } from '../tests/lib/pos_fixtures.mjs';
import { measure, now, row } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    flooders: { type: 'string', default: '120' },
    accounts: { type: 'string', default: '120' },
    rounds: { type: 'string', default: '200' },
  },
});
const flooders = Number(values.flooders);
const accounts = Math.min(Number(values.accounts), flooders);
const rounds = Number(values.rounds);
const PASSWORD = 'admin-test-pass';

// The flood: every waiter posts a removal again as soon as it is answered, until told to stop.
async function floodThread() {
  let flooding = true;
  let answered = 0;
  const statuses = {};
  parentPort.on('message', () => (flooding = false));
  const report = setInterval(() => parentPort.postMessage({ answered, statuses }), 100);
  const waiters = [];
  for (let i = 0; i < workerData.flooders; i++) {
    waiters.push(await signedIn(client, workerData.baseUrl, `flood${i % workerData.accounts}`, PASSWORD));
  }
  await Promise.all(waiters.map(async (waiter) => {
    while (flooding) {
      const res = await waiter.postJson('/delete_saved_product',
        { product_id: workerData.productId, table_number: 1, quantity: 1, manager_password: 'wrong' });
      statuses[res.status] = (statuses[res.status] ?? 0) + 1;
      answered++;
    }
  }));
  clearInterval(report);
  parentPort.postMessage({ answered, statuses });
  parentPort.close();
}

async function main() {
  const server = await startServer();
  try {
    const catalogue = await seedCatalogue(server);
    const productId = await addProduct(server, catalogue, { name: 'Bench tea', price: 5, stock: 1e9 });
    // Waiter accounts with the admin's password hash, so no hashing is spent making them.
    for (let i = 0; i < accounts; i++) {
      const user = await server.sql(
        "INSERT INTO `user` (username, password, created_at) SELECT ?, password, NOW() FROM `user` WHERE username = 'admin'",
        [`flood${i}`]);
      await server.sql('INSERT INTO user_permission (user_id, can_access_tables_section) VALUES (?, 1)', [user.insertId]);
    }
    const admin = await signedIn(client, server);
    const boss = await admin.postJson('/users', { username: 'boss', password: 'pw-boss', permissions: { can_cancel_orders: true } });
    if (boss.status !== 200) throw new Error(`creating the manager: ${boss.text}`);
    const waiter = admin;
    await measure(waiter, 1, rounds); // warm-up: connections, caches

    const idle = await measure(waiter, 2, rounds);

    let progress = { answered: 0, statuses: {} };
    const flood = new Worker(new URL(import.meta.url),
      { workerData: { flooders, accounts, productId, baseUrl: server.baseUrl } });
    flood.on('message', (m) => (progress = m));
    const ended = new Promise((r) => flood.on('exit', r));
    while (progress.answered < flooders) await new Promise((r) => setTimeout(r, 20));
    const floodStart = now();
    const startCount = progress.answered;
    const flooded = await measure(waiter, 3, rounds);
    const floodSeconds = (now() - floodStart) / 1000;
    const rate = (progress.answered - startCount) / floodSeconds;
    flood.postMessage('stop');
    await ended;

    console.log(`${rounds} rounds of save_cart + get_cart_items; ${flooders} waiters on ${accounts} accounts posting wrong manager passwords`);
    row('idle', idle);
    row('flooded', flooded);
    console.log(`removal answers during the flood: ${rate.toFixed(0)} per second; statuses ${JSON.stringify(progress.statuses)}`);
  } finally {
    await server.stop();
  }
}

if (isMainThread) await main();
else await floodThread();
