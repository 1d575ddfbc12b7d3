// The lists that grow with the years (the purchases list and its data, the damaged
// goods) neither keep the tills out nor fill the server's memory: accounts without any
// flag asking for the purchases list over years of invoices on many connections hold
// only the back office's threads, and each answer is built in a small multiple of what
// it sends, so the sign-in page, another waiter's table save and a counter sale are
// answered and stored while the server's memory stays bounded. Every row is still
// listed in one answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { client, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { seedPurchases, seedWriteOffs } from '../lib/purchase_fixtures.mjs';

const PURCHASES = 20_000; // a restaurant's few years
const WRITE_OFFS = 20_000;
const ACCOUNTS = 4;
const CONNECTIONS = 20; // of each account
const ADDRESSES = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];
const FLOOD_SECONDS = 15;
const MEMORY_BOUND_MIB = 1536;

let server;
let admin;
let waiter;
let tea;
const clerks = [];

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  const catalogue = await seedCatalogue(server);
  tea = await addProduct(server, catalogue, { name: 'List tea', price: 5, stock: 1000 });
  const broken = await addProduct(server, catalogue, { name: 'Broken plate <b>', stock: 0 });
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  for (let i = 0; i < ACCOUNTS; i++) {
    clerks.push(await userWithFlags((s) => client(s, { from: ADDRESSES[i] }), server, admin, `clerk${i}`, []));
  }
  await seedPurchases(server, PURCHASES, catalogue);
  await seedWriteOffs(server, WRITE_OFFS, { productId: broken });
});

after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const statusMiB = (field) =>
  Number(readFileSync(`/proc/${server.process.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;

// CONNECTIONS kept-alive connections of each clerk from its own address, each asking
// for `path` again as soon as it has read the answer, until `stop()`.
function flood(path) {
  let flooding = true;
  const statuses = {};
  const agents = clerks.map((_, a) => new http.Agent({ keepAlive: true, maxSockets: CONNECTIONS, localAddress: ADDRESSES[a] }));
  const ask = (a) => new Promise((resolve) => {
    const req = http.get(new URL(path, server.baseUrl), { agent: agents[a], headers: { cookie: clerks[a].jar.header() } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
        res.on('error', () => resolve('closed'));
      });
    req.on('error', () => resolve('closed'));
  });
  const loops = clerks.flatMap((_, a) => Array.from({ length: CONNECTIONS }, async () => {
    while (flooding) {
      const status = await ask(a);
      if (flooding) statuses[status] = (statuses[status] ?? 0) + 1;
    }
  }));
  return {
    statuses,
    async stop() {
      flooding = false;
      agents.forEach((agent) => agent.destroy());
      await Promise.all(loops);
    },
  };
}

test(`${ACCOUNTS} accounts without a flag, ${CONNECTIONS} connections each, asking for the purchases list over ` +
  `${PURCHASES} purchases: the tills are answered and stored, the server stays under ${MEMORY_BOUND_MIB} MiB`, async () => {
  const [{ n: receiptsBefore }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  const list = flood('/list_purchases');
  let peak = 0;
  // The flood stops as soon as the bound is passed: a server without it would take
  // the machine's memory.
  const watch = setInterval(() => {
    peak = Math.max(peak, statusMiB('VmRSS'));
    if (peak > MEMORY_BOUND_MIB) list.stop();
  }, 50);
  let sold = 0;
  try {
    await sleep(2000); // the flood is under way
    const started = Date.now();
    for (let round = 1; Date.now() - started < FLOOD_SECONDS * 1000; round++) {
      const page = await withinSeconds(client(server, { from: `127.0.1.${round}` }).get('/login'), 10, 'the sign-in page');
      assert.equal(page.status, 200);
      const saved = await withinSeconds(waiter.postJson('/save_cart/7', { cart: [{ product_name: 'List tea', quantity: 1 }] }),
        10, 'a waiter\'s table save');
      assert.equal(saved.status, 200, saved.text);
      const sale = await withinSeconds(admin.postJson('/checkout_american', {
        cart: [{ product_id: tea, product_name: 'List tea', quantity: 1, price: 5 }],
        subtotal: 5, discount_amount: 0, final_total: 5,
      }), 10, 'a counter sale');
      assert.equal(sale.status, 200, sale.text);
      sold++;
      await sleep(200);
    }
    // On a machine whose every core is busy the back office's low-priority threads may
    // not have finished a list yet: the flood goes on until one is answered.
    await waitUntil(() => list.statuses[200] > 0 || peak > MEMORY_BOUND_MIB, { ceilingMs: 300_000, stepMs: 200 });
  } finally {
    await list.stop();
    clearInterval(watch);
  }
  peak = Math.max(peak, statusMiB('VmHWM'));
  assert.ok(peak < MEMORY_BOUND_MIB, `the server's peak memory: ${peak.toFixed(0)} MiB`);
  assert.ok(list.statuses[200] > 0, `the flood was answered: ${JSON.stringify(list.statuses)}`);
  const [{ n: receiptsAfter }] = await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 0');
  assert.equal(Number(receiptsAfter) - Number(receiptsBefore), sold, 'every answered sale is stored');
  // Each save set the table's line to one; stock left with it once and with each sale.
  const [line] = await server.sql('SELECT quantity FROM cart_item WHERE table_number = 7');
  assert.equal(Number(line.quantity), 1);
  assert.equal(await stockOf(server, tea), 1000 - 1 - sold);
});

test('every purchase and every write-off is listed, in its order', async () => {
  const byDate = (await server.sql('SELECT invoice_number FROM purchase ORDER BY date DESC')).map((r) => r.invoice_number);
  const page = await clerks[0].get('/list_purchases');
  assert.equal(page.status, 200);
  assert.deepEqual([...page.text.matchAll(/<tr data-invoice="([^"]*)">/g)].map((m) => m[1]), byDate);

  const byId = (await server.sql('SELECT id FROM purchase ORDER BY id DESC')).map((r) => r.id);
  const api = await clerks[0].get('/api/purchases');
  assert.equal(api.status, 200);
  const listed = api.json();
  assert.deepEqual(listed.map((p) => p.id), byId);
  assert.deepEqual(listed.at(-1), { id: byId.at(-1), invoice_number: 'INV-000000', date: '2022-01-01',
    supplier_id: listed.at(-1).supplier_id, supplier_name: 'Supplier main', total: 100.25, status: 'cancelled' });

  const damaged = await admin.get('/damaged_products');
  assert.equal(damaged.status, 200);
  const reasons = [...damaged.text.matchAll(/<td>Broken in storage (\d+)<\/td>/g)].map((m) => Number(m[1]));
  assert.deepEqual(reasons, Array.from({ length: WRITE_OFFS }, (_, i) => WRITE_OFFS - 1 - i));
  assert.equal((damaged.text.match(/<td>Broken plate &lt;b&gt;<\/td>/g) || []).length, WRITE_OFFS);
});
