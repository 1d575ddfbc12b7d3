// Corrections sent at the same moment: a line's money and stock are counted
// once, whatever the mix of cancels, returns and removals.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addDiscountedReceipt, addProduct, addReceipt, cartLines, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let cat;
let managers; // several signed-in browsers on tills of their own, so requests really run side by side

before(async () => {
  server = await startServer();
  cat = await seedCatalogue(server);
  const admin = await signedIn(client, server);
  const first = await userWithFlags(client, server, admin, 'manager', ['can_cancel_orders', 'can_access_tables_section']);
  const till = (i) => (s) => client(s, { from: `127.0.0.${2 + i}` });
  managers = [first, ...(await Promise.all(Array.from({ length: 4 }, (_, i) => signedIn(till(i), server, 'manager', 'pw-manager'))))];
});
after(() => server?.stop());

const manager = (i) => managers[i % managers.length];
const standardReceipt = () => addDiscountedReceipt(server, cat);

async function amounts(r) {
  const [row] = await server.sql('SELECT total, cancelled_amount, status FROM receipt WHERE id = ?', [r.id]);
  return row;
}

test('10 full cancels at once: one is done, the stock comes back once', async () => {
  const r = await standardReceipt();
  const answers = await Promise.all(Array.from({ length: 10 }, (_, i) =>
    manager(i).request('POST', `/cancel_receipt/${r.orderCode}`)));
  assert.equal(answers.filter((a) => a.status === 200).length, 1);
  for (const a of answers.filter((x) => x.status !== 200)) {
    assert.deepEqual([a.status, a.json()], [400, { error: 'Receipt already cancelled' }]);
  }
  assert.deepEqual(await amounts(r), { total: 178, cancelled_amount: 150, status: 'cancelled' });
  assert.deepEqual([await stockOf(server, r.a), await stockOf(server, r.b)], [12, 13]);
});

test('10 whole returns of one line at once: one is done', async () => {
  const r = await standardReceipt();
  const answers = await Promise.all(Array.from({ length: 10 }, (_, i) =>
    manager(i).postJson(`/api/return_receipt_item/${r.orderCode}/${r.B}`, { new_quantity: 0 })));
  assert.equal(answers.filter((a) => a.status === 200).length, 1);
  for (const a of answers.filter((x) => x.status !== 200)) {
    assert.deepEqual([a.status, a.json()], [400, { success: false, error: 'Item already cancelled' }]);
  }
  assert.deepEqual(await amounts(r), { total: 178, cancelled_amount: 90, status: 'partially_cancelled' });
  assert.equal(await stockOf(server, r.b), 13);
});

test('a full cancel racing a return of the same line counts the line once', async () => {
  for (let round = 0; round < 5; round++) {
    const r = await standardReceipt();
    const [all, back] = await Promise.all([
      manager(0).request('POST', `/cancel_receipt/${r.orderCode}`),
      manager(1).postJson(`/api/return_receipt_item/${r.orderCode}/${r.B}`, { new_quantity: 1 }),
    ]);
    assert.equal(all.status, 200, all.text);
    if (back.status === 200) {
      // The return came first: 60 for two units of B, then the cancel took A and B's last unit.
      assert.equal(all.json().cancelled_amount, 90);
    } else {
      assert.deepEqual([back.status, back.json()], [400, { success: false, error: 'Item already cancelled' }]);
      assert.equal(all.json().cancelled_amount, 150);
    }
    assert.deepEqual(await amounts(r), { total: 178, cancelled_amount: 150, status: 'cancelled' });
    assert.deepEqual([await stockOf(server, r.a), await stockOf(server, r.b)], [12, 13]);
  }
});

test('full cancels of receipts that share products, in opposite orders, all go through', async () => {
  const x = await addProduct(server, cat, { name: 'Shared X', stock: 0 });
  const y = await addProduct(server, cat, { name: 'Shared Y', stock: 0 });
  const receipts = [];
  for (let i = 0; i < 12; i++) {
    const items = [{ name: 'Shared X', quantity: 1, price: 5 }, { name: 'Shared Y', quantity: 2, price: 5 }];
    receipts.push(await addReceipt(server, { subtotal: 15, total: 15, items: i % 2 ? items.reverse() : items }));
  }
  const answers = await Promise.all(receipts.map((r, i) => manager(i).request('POST', `/cancel_receipt/${r.orderCode}`)));
  assert.deepEqual(answers.map((a) => a.status), Array(12).fill(200), answers.map((a) => a.text).join('\n'));
  assert.deepEqual([await stockOf(server, x), await stockOf(server, y)], [12, 24]);
});

test('10 identical removals of a saved line at once: one is done, the stock comes back once', async () => {
  await addProduct(server, cat, { name: 'Soup', stock: 10 });
  const [{ id: soup }] = await server.sql("SELECT id FROM product WHERE name = 'Soup'");
  assert.equal((await manager(0).postJson('/save_cart/77', { cart: [{ product_name: 'Soup', quantity: 3 }] })).status, 200);
  const body = { product_id: soup, table_number: 77, quantity: 3, manager_password: 'pw-manager', manager_username: 'manager' };
  const answers = await Promise.all(Array.from({ length: 10 }, (_, i) => manager(i).postJson('/delete_saved_product', body)));
  assert.equal(answers.filter((a) => a.status === 200).length, 1, answers.map((a) => a.text).join('\n'));
  for (const a of answers.filter((x) => x.status !== 200)) {
    assert.deepEqual([a.status, a.json()], [404, { error: 'المنتج غير موجود في السلة' }]);
  }
  assert.deepEqual(await cartLines(server, 77), []);
  assert.equal(await stockOf(server, soup), 10);
});
