// Counter sales at the same moment as each other and as table sales: stock
// never goes below zero, and receipt codes stay distinct and consecutive.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let cat;
let cashiers; // several signed-in browsers, so requests really run side by side

before(async () => {
  server = await startServer();
  cat = await seedCatalogue(server);
  cashiers = await Promise.all(Array.from({ length: 5 }, () => signedIn(client, server)));
});
after(() => server?.stop());

const cashier = (i) => cashiers[i % cashiers.length];
const sale = (id, name, quantity, price) => ({
  cart: [{ product_id: id, product_name: name, quantity, price }],
  subtotal: price * quantity, discount_amount: 0, final_total: price * quantity,
});
const codeOf = (res) => res.json().redirect_url.split('/').pop();
const numberOf = (code) => Number(code.slice(2));

test('20 counter sales of one unit against a stock of 10: ten receipts with distinct codes, stock 0', async () => {
  const donut = await addProduct(server, cat, { name: 'Donut', price: 4, stock: 10 });
  const answers = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    cashier(i).postJson('/checkout_american', sale(donut, 'Donut', 1, 4))));
  const sold = answers.filter((r) => r.status === 200);
  assert.equal(sold.length, 10, answers.map((r) => r.text).join('\n'));
  for (const r of answers.filter((a) => a.status !== 200)) {
    assert.equal(r.status, 400);
    assert.deepEqual(r.json(), { error: 'عذراً، الكمية المتوفرة من Donut هي 0.0 فقط' });
  }
  assert.equal(new Set(sold.map(codeOf)).size, 10);
  assert.equal(await stockOf(server, donut), 0);
  const [{ n }] = await server.sql(
    "SELECT COUNT(*) AS n FROM receipt_item i JOIN receipt r ON r.id = i.receipt_id WHERE i.product_name = 'Donut'");
  assert.equal(n, 10);
});

test('counter sales and table saves drawing on one ingredient never take more than it holds', async () => {
  const beans = await addProduct(server, cat, { name: 'Beans', stock: 30, ingredient: true });
  const espresso = await addProduct(server, cat, { name: 'Espresso', price: 6, type: 'kit' });
  await addRecipeLine(server, espresso, beans, 1);
  const mocha = await addProduct(server, cat, { name: 'Mocha', price: 9, type: 'kit' });
  await addRecipeLine(server, mocha, beans, 2);

  const work = Array.from({ length: 30 }, (_, i) => {
    if (i % 2) return cashier(i).postJson('/checkout_american', sale(mocha, 'Mocha', 1, 9)).then((r) => [r, 2]);
    return cashier(i).postJson(`/save_cart/${500 + i}`, { cart: [{ product_name: 'Espresso', quantity: 1 }] })
      .then((r) => [r, 1]);
  });
  let taken = 0;
  for (const [res, beansUsed] of await Promise.all(work)) {
    if (res.status === 200) taken += beansUsed;
    else assert.equal(res.status, 400, res.text);
  }
  const stock = await stockOf(server, beans);
  assert.ok(stock >= 0, `stock went below zero: ${stock}`);
  assert.equal(stock, 30 - taken);
  assert.ok(taken > 25, `the sales stopped early at ${taken}`);
});

test('counter and table checkouts interleaved get distinct consecutive codes', async () => {
  const fries = await addProduct(server, cat, { name: 'Fries', price: 15, stock: 1000 });
  const tables = Array.from({ length: 12 }, (_, i) => 700 + i);
  for (const t of tables) {
    const res = await cashier(0).postJson(`/save_cart/${t}`, { cart: [{ product_name: 'Fries', quantity: 1 }] });
    assert.equal(res.status, 200);
  }
  const [{ last }] = await server.sql('SELECT last_number AS `last` FROM receipt_counter');
  const answers = await Promise.all([
    ...tables.map((t, i) => cashier(i).postJson(`/checkout/${t}`, {})),
    ...tables.map((_, i) => cashier(i + 1).postJson('/checkout_american', sale(fries, 'Fries', 1, 15))),
  ]);
  assert.deepEqual(answers.map((r) => r.status), Array(24).fill(200), answers.map((r) => r.text).join('\n'));
  const numbers = answers.map((r) => numberOf(codeOf(r))).sort((a, b) => a - b);
  assert.deepEqual(numbers, Array.from({ length: 24 }, (_, i) => last + 1 + i));
});
