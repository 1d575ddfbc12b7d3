// Concurrent saves and checkouts: stock and carts never lose an update, and a
// cart becomes exactly one receipt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, cartLines, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let cat;
let waiters; // several signed-in browsers, so requests really run side by side

before(async () => {
  server = await startServer();
  cat = await seedCatalogue(server);
  waiters = await Promise.all(Array.from({ length: 5 }, () => signedIn(client, server)));
});
after(() => server?.stop());

const waiter = (i) => waiters[i % waiters.length];

test('50 saves on different tables drawing on one stock of 50 take exactly what they stored', async () => {
  const tea = await addProduct(server, cat, { name: 'Tea', stock: 50 });
  const pot = await addProduct(server, cat, { name: 'Tea pot', type: 'kit' });
  await addRecipeLine(server, pot, tea, 2); // a pot uses two teas

  const orders = Array.from({ length: 50 }, (_, i) => ({
    table: 1000 + i,
    name: i % 2 ? 'Tea pot' : 'Tea',
    quantity: (i % 3) + 1,
  }));
  const answers = await Promise.all(orders.map((o, i) =>
    waiter(i).postJson(`/save_cart/${o.table}`, { cart: [{ product_name: o.name, quantity: o.quantity }] })));

  let taken = 0;
  for (const [i, res] of answers.entries()) {
    const o = orders[i];
    const lines = await cartLines(server, o.table);
    if (res.status === 200) {
      taken += o.quantity * (o.name === 'Tea' ? 1 : 2);
      assert.equal(lines.length, 1);
      assert.equal(lines[0].quantity, o.quantity);
    } else {
      assert.equal(res.status, 400, res.text);
      assert.match(res.json().error, o.name === 'Tea'
        ? /^عذراً، الكمية المتوفرة من Tea هي \d+\.0 فقط$/
        : /^عذراً، لا يمكن إعداد Tea pot لعدم توفر المكونات الكافية: Tea \(متوفر: \d+\.0, مطلوب: \d+\.0\)$/);
      assert.deepEqual(lines, [], 'a refused save stores nothing');
    }
  }
  const stock = await stockOf(server, tea);
  assert.ok(stock >= 0, `stock went below zero: ${stock}`);
  assert.equal(stock, 50 - taken);
  assert.ok(answers.some((r) => r.status === 400), 'the orders ask for more than the stock holds');
});

test('20 saves of one new table at once leave one line and take the stock once', async () => {
  const soda = await addProduct(server, cat, { name: 'Soda', stock: 100 });
  const answers = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    waiter(i).postJson('/save_cart/2000', { cart: [{ product_name: 'Soda', quantity: 2 }] })));
  assert.deepEqual(answers.map((r) => r.status), Array(20).fill(200));
  assert.deepEqual(await cartLines(server, 2000), [{ product_id: soda, quantity: 2, price: 10 }]);
  assert.equal(await stockOf(server, soda), 98);
});

test('20 checkouts of one table make one receipt; the others find the cart empty', async () => {
  await addProduct(server, cat, { name: 'Burger', price: 40, stock: 10 });
  assert.equal((await waiter(0).postJson('/save_cart/3000', { cart: [{ product_name: 'Burger', quantity: 2 }] })).status, 200);
  const answers = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    waiter(i).postJson('/checkout/3000', { discount_percent: 0 })));
  const ok = answers.filter((r) => r.status === 200);
  assert.equal(ok.length, 1);
  for (const r of answers.filter((a) => a.status !== 200)) {
    assert.equal(r.status, 400);
    assert.deepEqual(r.json(), { error: 'Cart is empty' });
  }
  const receipts = await server.sql('SELECT id, subtotal FROM receipt WHERE table_number = 3000');
  assert.equal(receipts.length, 1);
  assert.equal(receipts[0].subtotal, 80);
  const [{ n }] = await server.sql('SELECT COUNT(*) AS n FROM receipt_item WHERE receipt_id = ?', [receipts[0].id]);
  assert.equal(n, 1);
});

test('20 checkouts of different tables at once each get the next order code', async () => {
  await addProduct(server, cat, { name: 'Fries', price: 15, stock: 1000 });
  const tables = Array.from({ length: 20 }, (_, i) => 4000 + i);
  for (const t of tables) {
    assert.equal((await waiter(0).postJson(`/save_cart/${t}`, { cart: [{ product_name: 'Fries', quantity: 1 }] })).status, 200);
  }
  const [{ before: count }] = await server.sql('SELECT COUNT(*) AS `before` FROM receipt');
  const answers = await Promise.all(tables.map((t, i) => waiter(i).postJson(`/checkout/${t}`, {})));
  assert.deepEqual(answers.map((r) => r.status), Array(20).fill(200), answers.map((r) => r.text).join('\n'));
  const codes = answers.map((r) => r.json().redirect_url.split('/').pop()).sort();
  const expected = tables.map((_, i) => `ZV${String(count + 1 + i).padStart(6, '0')}`);
  assert.deepEqual(codes, expected);
});
