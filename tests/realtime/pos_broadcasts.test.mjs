// What the point-of-sale routes broadcast to every open screen: a save, a
// checkout, a refused save, and the status and count routes.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { client, startServer, waitUntil } from '../lib/harness.mjs';
import { addProduct, addTables, removeProductKeepingLines, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';

const EVENTS = ['table_updated', 'table_status_update', 'table_statistics_update'];

let server;
let admin;
let teaId;
const sockets = new Set();

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server);
  teaId = await addProduct(server, cat, { name: 'شاي', price: 12.5, stock: 10 });
  await addTables(server, [1, 2, 3]);
});
after(() => server?.stop());
afterEach(() => {
  for (const s of sockets) s.disconnect();
  sockets.clear();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A screen over the given transports; resolves once greeted, with the list of every event it receives. */
async function screen(transports) {
  const socket = io(server.baseUrl, {
    transports, extraHeaders: { cookie: admin.jar.header() }, reconnection: false, forceNew: true,
  });
  sockets.add(socket);
  const seen = [];
  for (const e of EVENTS) socket.on(e, (data) => seen.push([e, data]));
  await new Promise((resolve, reject) => {
    socket.once('connection_established', resolve);
    socket.once('connect_error', reject);
  });
  return seen;
}

async function settle(seen, count) {
  await waitUntil(() => seen.length >= count);
  await sleep(150); // nothing more arrives
}

test('one save: the stored cart, then the status with the cart, then the table status', async () => {
  const screens = [await screen(['polling', 'websocket']), await screen(['polling'])];
  const res = await admin.postJson('/save_cart/2', { cart: [{ product_name: 'شاي', quantity: 2, price: 1 }] });
  assert.equal(res.status, 200, res.text);
  const line = { product_id: teaId, product_name: 'شاي', quantity: 2, price: 12.5 };
  const expected = [
    ['table_updated', { table_number: 2, cart: [{ ...line, total: 25 }], total: 25, revision: 1 }],
    ['table_updated', { table_number: 2, status: 'occupied', cart: [line], revision: 1 }],
    ['table_status_update', { table_number: 2, status: 'occupied', revision: 1 }],
  ];
  for (const seen of screens) {
    await settle(seen, expected.length);
    assert.deepEqual(seen, expected);
  }
});

test('a refused save broadcasts nothing', async () => {
  const seen = await screen(['polling', 'websocket']);
  const res = await admin.postJson('/save_cart/3', { cart: [{ product_name: 'شاي', quantity: 500 }] });
  assert.equal(res.status, 400);
  await settle(seen, 1);
  assert.deepEqual(seen, []);
});

test('checkout: every screen receives the emptied cart and the table as available', async () => {
  const seen = await screen(['polling', 'websocket']);
  const res = await admin.postJson('/checkout/2', { discount_percent: 0 });
  assert.equal(res.status, 200, res.text);
  const expected = [
    ['table_updated', { table_number: 2, cart: [], total: 0, revision: 2 }],
    ['table_updated', { table_number: 2, status: 'available', cart: [], revision: 2 }],
  ];
  await settle(seen, expected.length);
  assert.deepEqual(seen, expected);
});

test('asking for a status or the counts tells every screen too', async () => {
  const seen = await screen(['polling', 'websocket']);
  assert.deepEqual((await admin.get('/get_table_status/1')).json(), { status: 'available' });
  assert.deepEqual((await admin.get('/get_table_statistics')).json(),
    { total_tables: 3, occupied_tables: 0, available_tables: 3 });
  await settle(seen, 2);
  assert.deepEqual(seen, [
    ['table_status_update', { table_number: 1, status: 'available', revision: 0 }],
    ['table_statistics_update', { total_tables: 3, occupied_tables: 0, available_tables: 3 }],
  ]);
});

test("a line whose product is gone is not listed, yet the table's status stays occupied", async () => {
  const cat = await seedCatalogue(server, 'gone');
  const goneId = await addProduct(server, cat, { name: 'Gone', price: 5, stock: 10 });
  await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (7, ?, 1, 5)', [goneId]);
  await removeProductKeepingLines(server, goneId);
  const seen = await screen(['polling', 'websocket']);
  const res = await admin.postJson('/save_cart/7', { cart: [] });
  assert.equal(res.status, 200, res.text);
  await settle(seen, 3);
  assert.deepEqual(seen, [
    // Nothing was written: the table's revision stays.
    ['table_updated', { table_number: 7, cart: [], total: 0, revision: 0 }],
    ['table_updated', { table_number: 7, status: 'occupied', cart: [], revision: 0 }],
    ['table_status_update', { table_number: 7, status: 'occupied', revision: 0 }],
  ]);
});
