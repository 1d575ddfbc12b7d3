// Money off at the tables and at the counter needs can_apply_discounts: without
// it a discounted checkout is refused and writes nothing; a checkout without a
// discount goes through as before.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, cartLines, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let waiter; // sells, gives no discounts
let senior; // sells and gives discounts
let tea;
let nextTable = 40;

before(async () => {
  server = await startServer();
  const admin = await signedIn(client, server);
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  senior = await userWithFlags(client, server, admin, 'senior', ['can_access_tables_section', 'can_apply_discounts']);
  tea = await addProduct(server, await seedCatalogue(server), { name: 'Tea', price: 20, stock: 100 });
});
after(() => server?.stop());

const receiptCount = () => server.sql('SELECT COUNT(*) AS n FROM receipt').then(([r]) => r.n);

async function tableSale(who, body) {
  const table = nextTable++;
  assert.equal((await who.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Tea', quantity: 2 }] })).status, 200);
  return { table, res: await who.postJson(`/checkout/${table}`, body) };
}

const counterSale = (who, discount) => who.postJson('/checkout_american', {
  cart: [{ product_id: tea, product_name: 'Tea', quantity: 2, price: 20 }],
  subtotal: 40, discount_amount: discount, discount_percent: discount * 2.5, final_total: 40 - discount,
});

test('a discount at a table checkout needs the flag; nothing is written without it', async () => {
  const cases = [
    // who, body, status, stored discount (null: refused)
    ['waiter, 10 %', () => waiter, { discount_percent: 10 }, 403, null],
    ['waiter, 10 % as text', () => waiter, { discount_percent: '10' }, 403, null],
    ['waiter, no discount', () => waiter, { discount_percent: 0 }, 200, 0],
    ['waiter, no body', () => waiter, undefined, 200, 0],
    ['waiter, a negative percentage counts as none', () => waiter, { discount_percent: -5 }, 200, 0],
    ['senior, 10 %', () => senior, { discount_percent: 10 }, 200, 4],
  ];
  for (const [name, who, body, status, discount] of cases) {
    const before = await receiptCount();
    const { table, res } = await tableSale(who(), body ?? {});
    assert.equal(res.status, status, `${name}: ${res.text}`);
    if (discount === null) {
      assert.deepEqual(res.json(), { error: 'Access denied' }, name);
      assert.equal(await receiptCount(), before, name);
      assert.equal((await cartLines(server, table)).length, 1, `${name}: the cart stays`);
    } else {
      const [stored] = await server.sql('SELECT discount FROM receipt WHERE table_number = ?', [table]);
      assert.equal(stored.discount, discount, name);
    }
  }
});

test('a discount at the counter needs the flag; nothing is written and no stock moves without it', async () => {
  const cases = [
    ['waiter, 4.00 off', () => waiter, 4, 403, null],
    ['waiter, no discount', () => waiter, 0, 200, 0],
    ['senior, 4.00 off', () => senior, 4, 200, 4],
  ];
  for (const [name, who, off, status, discount] of cases) {
    const before = await receiptCount();
    const stock = await stockOf(server, tea);
    const res = await counterSale(who(), off);
    assert.equal(res.status, status, `${name}: ${res.text}`);
    if (discount === null) {
      assert.deepEqual(res.json(), { error: 'Access denied' }, name);
      assert.equal(await receiptCount(), before, name);
      assert.equal(await stockOf(server, tea), stock, `${name}: the stock stays`);
    } else {
      const code = res.json().redirect_url.split('/').pop();
      const [stored] = await server.sql('SELECT discount FROM receipt WHERE order_code = ?', [code]);
      assert.equal(stored.discount, discount, name);
      assert.equal(await stockOf(server, tea), stock - 2, name);
    }
  }
});
