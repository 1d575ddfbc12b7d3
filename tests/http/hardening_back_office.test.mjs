// Reports and exports never keep the tills out: back-office accounts flooding the
// purchases export and the dashboard (each of them held on the purchase table, which
// the test keeps locked, as a long export over years of invoices would be) hold only
// the back office's own threads, across all of them together, while the sign-in page,
// another waiter's table save and a counter sale are answered and stored.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { client, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { holdTable, waitingOnTableLocks } from '../lib/table_locks.mjs';

const WORKERS = 64;
const BACK_OFFICE = WORKERS / 4; // the default number of back-office threads
const ACCOUNTS = 4;
const CONNECTIONS = 32; // of each account
const ADDRESSES = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];
const ROUTES = ['/purchases/export-excel', '/Qormel/Dashboard/dashboard'];

let server;
let admin;
let waiter;
let tea;
const managers = [];

before(async () => {
  server = await startServer({ env: { POS_WORKERS: String(WORKERS) } });
  admin = await signedIn(client, server);
  const catalogue = await seedCatalogue(server);
  tea = await addProduct(server, catalogue, { name: 'Office tea', price: 5, stock: 1000 });
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  for (let i = 0; i < ACCOUNTS; i++) {
    managers.push(await userWithFlags(client, server, admin, `manager${i}`,
      ['can_view_reports', 'can_view_purchase_history']));
  }
});

after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The purchase table locked: every statement of the server that reads it waits until `release()`.
const holdPurchases = () => holdTable(server, 'purchase');

// CONNECTIONS kept-alive connections of each account, its address its own, each asking
// for one of ROUTES; `close()` drops them all.
function floodBackOffice() {
  const sockets = [];
  managers.forEach((manager, m) => {
    for (let i = 0; i < CONNECTIONS; i++) {
      const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: ADDRESSES[m] });
      sock.on('error', () => {});
      sock.on('connect', () => sock.write(
        `GET ${ROUTES[i % ROUTES.length]} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
        `Cookie: ${manager.jar.header()}\r\n\r\n`));
      sockets.push(sock);
    }
  });
  return { close: () => sockets.forEach((s) => s.destroy()) };
}

// Statements of the server waiting for the locked table: the back office's work in progress.
const waitingOnPurchases = () => waitingOnTableLocks(server);

test(`${ACCOUNTS} back-office accounts with ${CONNECTIONS} exports and dashboards each hold ${BACK_OFFICE} ` +
  'threads in all; the sign-in page, a table save and a counter sale are answered', async () => {
  const lock = await holdPurchases();
  const flood = floodBackOffice();
  try {
    assert.ok(await waitUntil(async () => (await waitingOnPurchases()) >= BACK_OFFICE), 'the flood reaches the server');
    await sleep(1000);
    let most = 0;
    for (let i = 0; i < 10; i++) {
      most = Math.max(most, await waitingOnPurchases());
      await sleep(100);
    }
    assert.equal(most, BACK_OFFICE, 'the back office\'s requests in work');

    const page = await withinSeconds(client(server, { from: '127.0.0.9' }).get('/login'), 15, 'the sign-in page');
    assert.equal(page.status, 200);
    const saved = await withinSeconds(waiter.postJson('/save_cart/7', { cart: [{ product_name: 'Office tea', quantity: 2 }] }),
      15, 'a waiter\'s table save');
    assert.equal(saved.status, 200, saved.text);
    const sold = await withinSeconds(admin.postJson('/checkout_american', {
      cart: [{ product_id: tea, product_name: 'Office tea', quantity: 1, price: 5 }],
      subtotal: 5, discount_amount: 0, final_total: 5,
    }), 15, 'a counter sale');
    assert.equal(sold.status, 200, sold.text);
    const [{ n: receipts }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
    assert.equal(Number(receipts), 1);
    assert.equal(await stockOf(server, tea), 1000 - 2 - 1);
  } finally {
    flood.close();
    await lock.release();
  }
  // The back office serves again once the flood is gone.
  const report = await withinSeconds(managers[0].get('/Qormel/Dashboard/dashboard'), 30, 'the dashboard afterwards');
  assert.equal(report.status, 200);
});

test(`one account's ${CONNECTIONS} exports hold half the back office's threads; another account's report page ` +
  'and the sign-in page are answered meanwhile', async () => {
  const lock = await holdPurchases();
  const exports = [];
  for (let i = 0; i < CONNECTIONS; i++) {
    const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: ADDRESSES[0] });
    sock.on('error', () => {});
    sock.on('connect', () => sock.write(`GET ${ROUTES[0]} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `Cookie: ${managers[0].jar.header()}\r\n\r\n`));
    exports.push(sock);
  }
  try {
    assert.ok(await waitUntil(async () => (await waitingOnPurchases()) >= BACK_OFFICE / 2), 'the exports reach the server');
    const report = await withinSeconds(managers[1].get('/reports/return-products'), 15, "another account's report page");
    assert.equal(report.status, 200);
    const page = await withinSeconds(client(server, { from: '127.0.0.9' }).get('/login'), 15, 'the sign-in page');
    assert.equal(page.status, 200);
    assert.equal(await waitingOnPurchases(), BACK_OFFICE / 2, "the one account's exports in work");
  } finally {
    exports.forEach((s) => s.destroy());
    await lock.release();
  }
});
