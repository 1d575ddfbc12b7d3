// What a removal of a saved line tells every open screen, and that refusals and
// receipt corrections tell nothing.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { openScreen, settle } from '../lib/realtime_screens.mjs';

let server;
let waiter;
let tea;
let cake;
const sockets = new Set();

before(async () => {
  server = await startServer();
  const admin = await signedIn(client, server);
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section', 'can_cancel_orders']);
  const cat = await seedCatalogue(server);
  tea = await addProduct(server, cat, { name: 'شاي', price: 12.5, stock: 10 });
  cake = await addProduct(server, cat, { name: 'Cake', price: 30, stock: 10 });
});
after(() => server?.stop());
afterEach(() => {
  for (const s of sockets) s.disconnect();
  sockets.clear();
});

const screen = async (transports) => (await openScreen(server, waiter, transports, sockets)).seen;

const remove = (body) => waiter.postJson('/delete_saved_product', { quantity: 1, manager_password: 'pw-waiter', ...body });

test('a removal: the remaining cart, the status with it, then the table status, in that order', async () => {
  const saved = await waiter.postJson('/save_cart/5', { cart: [{ product_name: 'شاي', quantity: 2 }, { product_name: 'Cake', quantity: 1 }] });
  assert.equal(saved.status, 200);
  const screens = [await screen(['polling', 'websocket']), await screen(['polling'])];

  const res = await remove({ product_id: cake, table_number: 5 });
  assert.equal(res.status, 200, res.text);
  const line = { product_id: tea, product_name: 'شاي', quantity: 2, price: 12.5 };
  const expected = [
    ['table_updated', { table_number: 5, cart: [{ ...line, total: 25 }], total: 25, revision: 2 }],
    ['table_updated', { table_number: 5, status: 'occupied', cart: [line], revision: 2 }],
    ['table_status_update', { table_number: 5, status: 'occupied', revision: 2 }],
  ];
  for (const seen of screens) {
    await settle(seen, expected.length);
    assert.deepEqual(seen, expected);
  }
});

test('the last line: an empty cart, "available", and the table number as it was posted', async () => {
  const seen = await screen(['polling', 'websocket']);
  const res = await remove({ product_id: tea, table_number: '5', quantity: 2 });
  assert.equal(res.status, 200, res.text);
  const expected = [
    ['table_updated', { table_number: '5', cart: [], total: 0, revision: 3 }],
    ['table_updated', { table_number: '5', status: 'available', cart: [], revision: 3 }],
    ['table_status_update', { table_number: '5', status: 'available', revision: 3 }],
  ];
  await settle(seen, expected.length);
  assert.deepEqual(seen, expected);
});

test('refused removals and receipt corrections broadcast nothing', async () => {
  await waiter.postJson('/save_cart/6', { cart: [{ product_name: 'Cake', quantity: 1 }] });
  const r = await addReceipt(server, { subtotal: 30, total: 30, items: [{ name: 'Cake', quantity: 1, price: 30 }] });
  const seen = await screen(['polling', 'websocket']);
  assert.equal((await remove({ product_id: cake, table_number: 6, manager_password: 'wrong' })).status, 403);
  assert.equal((await remove({ product_id: cake, table_number: 6, quantity: 9 })).status, 400);
  assert.equal((await waiter.request('POST', `/cancel_receipt/${r.orderCode}`)).status, 200);
  await settle(seen, 1);
  assert.deepEqual(seen, []);
});
