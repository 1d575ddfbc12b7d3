// Counter checkout: the receipt at the products' own prices, the money the
// server checks, the stock it takes, and the refusals that store nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addProduct, addRecipeLine, grantFlags, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let cat;
let adminId;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
});
after(() => server?.stop());

const checkout = (body) => admin.postJson('/checkout_american', body);
const line = (id, name, quantity, price) => ({ product_id: id, product_name: name, quantity, price });
const receiptCount = () => server.sql('SELECT COUNT(*) AS n FROM receipt').then(([r]) => r.n);

async function storedSale(res) {
  const code = res.json().redirect_url.split('/').pop();
  const [receipt] = await server.sql('SELECT * FROM receipt WHERE order_code = ?', [code]);
  const items = await server.sql(
    'SELECT product_name, quantity, price, status FROM receipt_item WHERE receipt_id = ? ORDER BY id', [receipt.id]);
  return { receipt, items };
}

describe('a counter sale', () => {
  test('Tea x2 at 10: 20 / 0 / 20 at table 0, american, and two teas leave stock', async () => {
    const tea = await addProduct(server, cat, { name: 'Tea', price: 10, stock: 7 });
    const res = await checkout({ cart: [line(tea, 'Tea', 2, 10)], subtotal: 20, discount_amount: 0, final_total: 20 });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json()), ['success', 'redirect_url']);
    assert.match(res.json().redirect_url, /^\/receipt_american\/ZV\d{6}$/);
    const { receipt, items } = await storedSale(res);
    assert.deepEqual(
      [receipt.subtotal, receipt.discount, receipt.total, receipt.table_number, receipt.service_type, receipt.user_id,
        receipt.status, receipt.statust, receipt.cancelled_amount],
      [20, 0, 20, 0, 'american', adminId, 'completed', 'active', 0]);
    const [{ diff }] = await server.sql('SELECT ABS(TIMESTAMPDIFF(SECOND, ?, NOW())) AS diff', [receipt.created_at]);
    assert.ok(diff < 60, 'stamped with the local time');
    assert.deepEqual(items, [{ product_name: 'Tea', quantity: 2, price: 10, status: 'completed' }]);
    assert.equal(await stockOf(server, tea), 5);
  });

  test('discount and tax: the server stores its own figures and the rounded discount', async () => {
    const grill = await addProduct(server, cat, { name: 'Grill', price: 50, stock: 10, tax: true });
    const salad = await addProduct(server, cat, { name: 'Salad', price: 25, stock: 10 });
    // 10 % of 125 is 12.5; tax is 14 % of the taxed 100, before the discount.
    const res = await checkout({
      cart: [line(grill, 'Grill', 2, 50), line(salad, 'Salad', 1, 25)],
      subtotal: 125, discount_amount: 12.5, final_total: 126.5, discount_percent: 10,
    });
    assert.equal(res.status, 200, res.text);
    const { receipt, items } = await storedSale(res);
    assert.deepEqual([receipt.subtotal, receipt.discount, receipt.total], [125, 12.5, 126.5]);
    assert.deepEqual(items.map((i) => [i.product_name, i.quantity, i.price]), [['Grill', 2, 50], ['Salad', 1, 25]]);

    // A page that posts an unrounded discount: the amount stored is its cents, and the
    // total is compared in cents.
    const pasta = await addProduct(server, cat, { name: 'Pasta', price: 26.75, stock: 10 });
    const discount = 26.75 * (10 / 100); // 2.6750000000000003
    const second = await checkout({
      cart: [line(pasta, 'Pasta', 1, 26.75)], subtotal: 26.75, discount_amount: discount, final_total: 24.07,
    });
    assert.equal(second.status, 200, second.text);
    const stored = (await storedSale(second)).receipt;
    assert.equal(stored.discount, 2.68);
    assert.equal(stored.total, 24.07);
  });

  test('the line keeps the product\'s stored name and price, found by its id', async () => {
    const cake = await addProduct(server, cat, { name: 'Cake', price: 12.5, stock: 10 });
    const res = await checkout({
      cart: [line(cake, 'Old cake name', 3, 12.504)], subtotal: 37.5, discount_amount: 0, final_total: 37.5,
    });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual((await storedSale(res)).items.map((i) => [i.product_name, i.quantity, i.price]),
      [['Cake', 3, 12.5]]);
  });

  test('a kit takes its ingredients; a kit without recipe lines takes its own stock', async () => {
    const flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
    const sugar = await addProduct(server, cat, { name: 'Sugar', stock: 10, ingredient: true });
    const pie = await addProduct(server, cat, { name: 'Pie', price: 20, type: 'kit', stock: 50 });
    await addRecipeLine(server, pie, flour, 0.5);
    await addRecipeLine(server, pie, sugar, 0.25);
    const box = await addProduct(server, cat, { name: 'Gift box', price: 5, type: 'kit', stock: 4 });
    const res = await checkout({
      cart: [line(pie, 'Pie', 3, 20), line(box, 'Gift box', 4, 5)], subtotal: 80, discount_amount: 0, final_total: 80,
    });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(
      [await stockOf(server, flour), await stockOf(server, sugar), await stockOf(server, pie), await stockOf(server, box)],
      [8.5, 9.25, 50, 0]);
  });
});

describe('refusals store nothing', () => {
  let tea;
  let kit;
  let milk;
  let beans;
  before(async () => {
    tea = await addProduct(server, cat, { name: 'Mint tea', price: 10, stock: 5 });
    milk = await addProduct(server, cat, { name: 'Milk', stock: 10, ingredient: true });
    beans = await addProduct(server, cat, { name: 'Beans', stock: 1, ingredient: true });
    kit = await addProduct(server, cat, { name: 'Latte', price: 30, type: 'kit' });
    await addRecipeLine(server, kit, milk, 2);
    await addRecipeLine(server, kit, beans, 1);
  });

  const money = (subtotal) => ({ subtotal, discount_amount: 0, final_total: subtotal });
  const cases = [
    ['no body', undefined, 400, { error: 'Cart is empty' }],
    ['no cart', () => money(0), 400, { error: 'Cart is empty' }],
    ['an empty cart', () => ({ cart: [], ...money(0) }), 400, { error: 'Cart is empty' }],
    ['an unknown product id, even under a known name', () => ({ cart: [line(999999, 'Ghost', 1, 10)], ...money(10) }),
      404, { error: 'Product Ghost not found' }],
    ['two lines of 3 against a stock of 5: the second sees what the first left',
      () => ({ cart: [line(tea, 'Mint tea', 3, 10), line(tea, 'Mint tea', 3, 10)], ...money(60) }),
      400, { error: 'عذراً، الكمية المتوفرة من Mint tea هي 2.0 فقط' }],
    ['a kit whose second ingredient is short',
      () => ({ cart: [line(kit, 'Latte', 2, 30)], ...money(60) }),
      400, { error: 'عذراً، لا يمكن إعداد Latte لعدم توفر المكونات الكافية: Beans' }],
    ['a negative quantity', () => ({ cart: [line(tea, 'Mint tea', -1, 10)], ...money(-10) }),
      400, { error: 'Invalid cart data' }],
    ['a fraction', () => ({ cart: [line(tea, 'Mint tea', 1.5, 10)], ...money(15) }), 400, { error: 'Invalid cart data' }],
    ['a quantity in text', () => ({ cart: [line(tea, 'Mint tea', '1', 10)], ...money(10) }),
      400, { error: 'Invalid cart data' }],
    ['a subtotal that does not match the lines', () => ({ cart: [line(tea, 'Mint tea', 2, 10)], ...money(10) }),
      400, { error: 'Invalid totals' }],
    ['a line price that is not the product\'s', () => ({ cart: [line(tea, 'Mint tea', 2, 5)], ...money(20) }),
      400, { error: 'Invalid totals' }],
    ['a negative discount', () => ({ cart: [line(tea, 'Mint tea', 2, 10)], subtotal: 20, discount_amount: -1, final_total: 21 }),
      400, { error: 'Invalid discount' }],
    ['a discount above the subtotal',
      () => ({ cart: [line(tea, 'Mint tea', 2, 10)], subtotal: 20, discount_amount: 20.5, final_total: -0.5 }),
      400, { error: 'Invalid discount' }],
    ['a final total off by more than a cent',
      () => ({ cart: [line(tea, 'Mint tea', 2, 10)], subtotal: 20, discount_amount: 2, final_total: 18.02 }),
      400, { error: 'Invalid totals' }],
  ];
  for (const [name, body, status, answer] of cases) {
    test(name, async () => {
      const receipts = await receiptCount();
      const stocks = [await stockOf(server, tea), await stockOf(server, milk), await stockOf(server, beans)];
      const res = body === undefined ? await admin.request('POST', '/checkout_american') : await checkout(body());
      assert.equal(res.status, status, res.text);
      const { prices, ...rest } = res.json();
      assert.deepEqual(rest, answer);
      // Figures that do not match come back with the current prices of the lines.
      assert.equal(Array.isArray(prices), answer.error === 'Invalid totals');
      assert.equal(await receiptCount(), receipts);
      assert.deepEqual([await stockOf(server, tea), await stockOf(server, milk), await stockOf(server, beans)], stocks);
    });
  }

  test('a body without its amounts is refused naming the one missing, and nothing is stored', async () => {
    const receipts = await receiptCount();
    const res = await checkout({ cart: [line(tea, 'Mint tea', 1, 10)], subtotal: 10, discount_amount: 0 });
    assert.deepEqual([res.status, res.json()], [400, { error: "'final_total' is missing" }]);
    assert.equal(await receiptCount(), receipts);
    assert.equal(await stockOf(server, tea), 5);
  });

  test('both counter writes need the table-service flag', async () => {
    const clerk = await userWithFlags(client, server, admin, 'reporter', ['can_view_reports']);
    const body = { cart: [line(tea, 'Mint tea', 1, 10)], ...money(10) };
    for (const path of ['/checkout_american', '/save_cart_american']) {
      const res = await clerk.postJson(path, body);
      assert.equal(res.status, 403, path);
      assert.deepEqual(res.json(), { error: 'Access denied' });
    }
    assert.equal(await stockOf(server, tea), 5);
  });
});
