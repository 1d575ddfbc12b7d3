// The counter page and what it hands its script, the counter-cart check
// (which takes no stock), and the counter receipt page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addProduct, addReceipt, addRecipeLine, attrById, flashesOf, seedCatalogue, signedIn, stockOf, textById,
  userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const decode = (s) => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>')
  .replace(/&amp;/g, '&');

describe('counter page', () => {
  test('sellable products with their categories once, the active discounts, an empty tables_cart', async () => {
    const drinks = (await seedCatalogue(server, 'drinks')).categoryId;
    const pantry = (await seedCatalogue(server, 'pantry')).categoryId;
    const cola = await addProduct(server, cat, { name: 'Cola', price: 7.5, stock: 3, tax: true, categoryId: drinks });
    await addProduct(server, cat, { name: 'Juice', price: 9, stock: 2, categoryId: drinks });
    await addProduct(server, cat, { name: 'Syrup', stock: 9, ingredient: true, categoryId: pantry });
    await server.sql("INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 15, 1, NOW()), ('Old', 50, 0, NOW())");

    const res = await admin.get('/POS/american_service');
    assert.equal(res.status, 200);
    const state = JSON.parse(decode(attrById(res.text, 'counter-app', 'data-state')));
    assert.deepEqual(state.products.find((p) => p.id === cola), {
      id: cola, name: 'Cola', code: state.products.find((p) => p.id === cola).code, price: 7.5, stock_quantity: 3,
      category_id: drinks, category_name: 'Category drinks', has_tax: true, product_type: 'each', unit: null,
    });
    assert.ok(!state.products.some((p) => p.name === 'Syrup'), 'ingredients are not sold');
    assert.deepEqual(state.discounts.map((d) => [d.name, d.percentage]), [['Staff', 15]]);
    const categoryButtons = [...res.text.matchAll(/class="[^"]*category-btn[^"]*" data-category="(\d+)"/g)].map((m) => Number(m[1]));
    assert.deepEqual(categoryButtons.filter((id) => id === drinks || id === pantry), [drinks]);
    assert.match(res.text, /href="\/POS\/american_service"/, 'the navigation leads here');
  });

  test('a user without the table-service flag gets the plain refusal', async () => {
    const clerk = await userWithFlags(client, server, admin, 'stock-clerk', ['can_manage_inventory']);
    const res = await clerk.get('/POS/american_service');
    assert.equal(res.status, 403);
    assert.equal(res.text, 'Access denied');
  });
});

describe('counter cart check', () => {
  let tea;
  let flour;
  let sugar;
  before(async () => {
    tea = await addProduct(server, cat, { name: 'Tea', price: 10, stock: 5 });
    flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
    sugar = await addProduct(server, cat, { name: 'Sugar', stock: 0.5, ingredient: true });
    const cake = await addProduct(server, cat, { name: 'Cake', price: 20, type: 'kit' });
    await addRecipeLine(server, cake, flour, 0.5);
    await addRecipeLine(server, cake, sugar, 0.25);
  });

  const save = (body) => admin.postJson('/save_cart_american', body);
  const cases = [
    ['a cart that the stock covers, to the last unit', { cart: [{ product_name: 'Tea', quantity: 5 }] },
      200, { message: 'Cart saved successfully' }],
    ['an empty cart list', { cart: [] }, 200, { message: 'Cart saved successfully' }],
    ['an empty object', {}, 400, { error: 'Invalid cart data' }],
    ['a body without cart', { items: [] }, 400, { error: 'Invalid cart data' }],
    ['two lines of 3 against 5', { cart: [{ product_name: 'Tea', quantity: 3 }, { product_name: 'Tea', quantity: 3 }] },
      400, { error: 'عذراً، الكمية المتوفرة من Tea هي 2.0 فقط' }],
    ['a kit whose second ingredient is short', { cart: [{ product_name: 'Cake', quantity: 3 }] },
      400, { error: 'عذراً، لا يمكن إعداد Cake لعدم توفر المكونات الكافية: Sugar' }],
    ['an unknown product after a good line', { cart: [{ product_name: 'Tea', quantity: 1 }, { product_name: 'Ghost', quantity: 1 }] },
      400, { error: 'Product Ghost not found' }],
    ['a shortage before an unknown product is the answer',
      { cart: [{ product_name: 'Tea', quantity: 6 }, { product_name: 'Ghost', quantity: 1 }] },
      400, { error: 'عذراً، الكمية المتوفرة من Tea هي 5.0 فقط' }],
    ['a negative quantity', { cart: [{ product_name: 'Tea', quantity: -2 }] }, 400, { error: 'Invalid cart data' }],
    ['a fraction', { cart: [{ product_name: 'Tea', quantity: 0.5 }] }, 400, { error: 'Invalid cart data' }],
  ];
  for (const [name, body, status, answer] of cases) {
    test(name, async () => {
      const res = await save(body);
      assert.equal(res.status, status, res.text);
      assert.deepEqual(res.json(), answer);
      // Stock leaves only with a receipt.
      assert.deepEqual([await stockOf(server, tea), await stockOf(server, flour), await stockOf(server, sugar)], [5, 10, 0.5]);
    });
  }

  test('a passed check prints its console line; a body that does not read is refused as such', async () => {
    assert.equal((await save({ cart: [{ product_name: 'Tea', quantity: 1 }] })).status, 200);
    await server.waitForLine(/^Successfully saved cart and updated inventory$/);
    const res = await admin.request('POST', '/save_cart_american', { body: '{"cart": [', headers: { 'content-type': 'application/json' } });
    assert.deepEqual([res.status, res.json()], [400, { error: 'The request body is not valid JSON' }]);
  });
});

describe('counter receipt', () => {
  test('a stored receipt under the counter label, without a table, with the seller and a 12-hour time', async () => {
    const { orderCode } = await addReceipt(server, {
      table: 0, serviceType: 'american', subtotal: 100, discount: 10, total: 104, createdAt: '2026-03-01 14:05:09',
      items: [{ name: 'Tea', quantity: 2, price: 50 }],
    });
    const res = await admin.get(`/receipt_american/${orderCode}`);
    assert.equal(res.status, 200);
    assert.equal(textById(res.text, 'service-type'), 'American Service');
    assert.equal(textById(res.text, 'table-number'), undefined);
    assert.equal(textById(res.text, 'order-code'), orderCode);
    assert.equal(textById(res.text, 'receipt-time'), '02:05 PM');
    assert.equal(textById(res.text, 'receipt-date'), '2026-03-01');
    assert.equal(textById(res.text, 'tax-amount'), '14.00');
    assert.equal(textById(res.text, 'total'), '104.00');
    assert.equal(textById(res.text, 'cashier'), 'admin');
    assert.equal(attrById(res.text, 'back-link', 'href'), '/POS/american_service');
  });

  test('an unknown code flashes and leads to the counter page', async () => {
    const res = await admin.get('/receipt_american/ZV999999');
    assert.equal(res.status, 302);
    assert.equal(new URL(res.location, server.baseUrl).pathname, '/POS/american_service');
    const page = await admin.get('/POS/american_service');
    assert.deepEqual(flashesOf(page.text), [['error', 'الفاتورة غير موجودة']]);
  });
});
