// Figures that move stock keep the decimals the pages show, and stock itself
// stays on a fixed number of decimals however many moves add up in it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, grantFlags, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';
import { insertPurchase, invoiceBody, purchaseLines, purchaseRow } from '../lib/purchase_fixtures.mjs';

let server;
let admin;
let cat;
let seq = 0;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_view_purchase_edit']);
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const product = (stock, fields = {}) => addProduct(server, cat, { name: `P${++seq}`, stock, ...fields });

async function ok(res, label) {
  assert.equal(res.status, 200, `${label}: ${res.text}`);
  assert.notEqual(res.json().success, false, `${label}: ${res.text}`);
}

const purchase = async (id, quantity, price = 1) => {
  const number = `SP-${++seq}`;
  await ok(await admin.postJson('/save_purchase', invoiceBody(number, cat.supplierId, [{ id, quantity, price }])), number);
  return number;
};

/** An invoice with one line of `quantity` of the product, written straight into the database. */
async function storedLine(id, quantity) {
  const [{ name }] = await server.sql('SELECT name FROM product WHERE id = ?', [id]);
  const number = `SL-${++seq}`;
  await insertPurchase(server, number, { supplierId: cat.supplierId, items: [{ name, quantity, price: 1 }] });
  const [line] = await purchaseLines(server, number);
  return { number, line };
}

const editLine = async (id, from, to) => {
  const { number, line } = await storedLine(id, from);
  await ok(await admin.postJson('/api/update_purchase', {
    invoice_number: number, updated_items: [{ id: line.id, originalQuantity: from, newQuantity: to }],
  }), number);
};

const removeLine = async (id, quantity) => {
  const { number, line } = await storedLine(id, quantity);
  await ok(await admin.postJson('/api/update_purchase', {
    invoice_number: number, deleted_items: [{ id: line.id, originalQuantity: quantity }],
  }), number);
};

const writeOff = async (id, quantity) =>
  ok(await admin.postJson('/damaged_products/add', { product_id: id, quantity, reason: 'spilt' }), 'write-off');

const count = async (id, figure) =>
  ok(await admin.postJson('/inventory/save-count/', { counts: [{ product_id: id, actual_count: figure }] }), 'count');

/** A kit whose one recipe line takes `perUnit` of the ingredient, sold `times` times at the counter. */
async function sellKit(ingredient, perUnit, times, quantity = 1) {
  const kit = await product(0, { type: 'kit', price: 1 });
  await addRecipeLine(server, kit, ingredient, perUnit);
  for (let i = 0; i < times; i++) {
    await ok(await admin.postJson('/checkout_american', {
      cart: [{ product_id: kit, product_name: 'kit', quantity, price: 1 }],
      subtotal: quantity, discount_amount: 0, final_total: quantity,
    }), `sale ${i + 1}`);
  }
}

/** An ingredient added on the catalogue form with the stock typed there. */
async function catalogueProduct(stock) {
  const code = `CS-${++seq}`;
  const res = await admin.postForm('/products', {
    code, name: `Catalogue ${seq}`, category: cat.categoryId, supplier: cat.supplierId,
    cost_price: 1, selling_price: 2, stock_quantity: stock, unit: 'kg', is_ingredient: 'on',
  });
  assert.equal(res.status, 302, res.text);
  const [{ id }] = await server.sql('SELECT id FROM product WHERE code = ?', [code]);
  return id;
}

test('stock moved by every route adds up to the decimal figure, not a binary remainder', async () => {
  const cases = [
    // [label, stock before (or the product), move, stock after]
    ['a purchase of 0.2 onto 0.1', 0.1, (id) => purchase(id, 0.2), 0.3],
    ['a line raised from 0.1 to 0.2 onto 0.7', 0.7, (id) => editLine(id, 0.1, 0.2), 0.8],
    ['a line of 0.1 removed from 0.3', 0.3, (id) => removeLine(id, 0.1), 0.2],
    ['a write-off of 0.1 from 0.3', 0.3, (id) => writeOff(id, 0.1), 0.2],
    ['three write-offs of 0.1 from 0.3', 0.3, async (id) => { for (let i = 0; i < 3; i++) await writeOff(id, 0.1); }, 0],
    ['a sale of 3 kits of 0.1 each from 0.3', 0.3, (id) => sellKit(id, 0.1, 1, 3), 0],
    ['three sales of a kit of 0.1 from 0.3', 0.3, (id) => sellKit(id, 0.1, 3), 0],
    ['a purchase of 0.2 onto a catalogue stock of 0.1000004', () => catalogueProduct('0.1000004'),
      (id) => purchase(id, 0.2), 0.3],
  ];
  const seen = [];
  for (const [label, stock, move] of cases) {
    const id = typeof stock === 'function' ? await stock() : await product(stock);
    try {
      await move(id);
      seen.push([label, await stockOf(server, id)]);
    } catch (e) {
      seen.push([label, e.message]);
    }
  }
  assert.deepEqual(seen, cases.map(([label, , , after]) => [label, after]));
});

test('typed quantities keep three decimals (counts and write-offs six, as stock), unit prices four, invoice amounts whole cents', async () => {
  // A purchase as the issue saw it stored.
  const beans = await product(1);
  const number = `TQ-${++seq}`;
  await ok(await admin.postJson('/save_purchase', invoiceBody(number, cat.supplierId,
    [{ id: beans, quantity: 0.0005, price: 12.34567 }, { id: beans, quantity: '2.0004', price: 0.00005 }],
    { subtotal: 10.005, discount: 0.005, tax: 1.4047, total: 11.4047 })), number);
  const p = await purchaseRow(server, number);
  // The amounts come from the kept lines (0.001 x 12.3457 and 2 x 0.0001: 0.01 and 0.00), the discount in
  // cents (0.005 keeps 0.01, the whole subtotal).
  assert.deepEqual([p.subtotal, p.discount, p.tax, p.total], [0.01, 0.01, 0, 0]);
  assert.deepEqual((await purchaseLines(server, number)).map((l) => [l.quantity, l.price]),
    [[0.001, 12.3457], [2, 0.0001]]);
  assert.equal(await stockOf(server, beans), 3.001);

  // A quantity that keeps nothing at three decimals buys nothing: refused, nothing stored.
  const refused = await admin.postJson('/save_purchase', invoiceBody(`TQ-${++seq}`, cat.supplierId,
    [{ id: beans, quantity: 0.0004, price: 1 }]));
  assert.deepEqual([refused.status, refused.json()], [400, { error: 'quantity must be above 0' }]);
  assert.equal(await stockOf(server, beans), 3.001);

  // The edit keeps the new quantity to three decimals, and a change that
  // rounds to the stored quantity is no change.
  const { number: edited, line } = await storedLine(beans, 2);
  await ok(await admin.postJson('/api/update_purchase', {
    invoice_number: edited, updated_items: [{ id: line.id, originalQuantity: 2, newQuantity: 2.0004 }],
  }), edited);
  assert.equal((await purchaseRow(server, edited)).status, 'completed');
  await ok(await admin.postJson('/api/update_purchase', {
    invoice_number: edited, updated_items: [{ id: line.id, originalQuantity: 2, newQuantity: 2.0005 }],
  }), edited);
  assert.deepEqual((await purchaseLines(server, edited)).map((l) => l.quantity), [2.001]);
  assert.equal(await stockOf(server, beans), 3.002);

  // A write-off and a count keep the stock's six decimals: 0.0005 as written off, 0.0005 as counted.
  const flour = await product(0.3);
  await writeOff(flour, 0.0005);
  const [damaged] = await server.sql('SELECT quantity FROM damaged_product WHERE product_id = ?', [flour]);
  assert.deepEqual([damaged.quantity, await stockOf(server, flour)], [0.0005, 0.2995]);
  await count(flour, 0.0005);
  const [record] = await server.sql(
    'SELECT previous_quantity AS prev, current_quantity AS cur, difference AS diff FROM inventory WHERE product_id = ?',
    [flour]);
  assert.deepEqual([record.prev, record.cur, record.diff, await stockOf(server, flour)], [0.2995, 0.0005, -0.299, 0.0005]);
});

test('a recipe divides stock on its stored decimals, and every page shows a stock as stored', async () => {
  // [ingredient stock, recipe line, whole units]: each a binary division that falls just short.
  const cases = [[0.3, 0.1, 3], [0.7, 0.1, 7], [0.6, 0.2, 3], [0.35, 0.05, 7], [0.0075, 0.0025, 3]];
  const dishes = [];
  for (const [stock, line] of cases) {
    const milk = await product(stock, { ingredient: true });
    const latte = await product(0, { type: 'kit' });
    await server.sql("UPDATE product SET unit = 'Kit' WHERE id = ?", [latte]);
    await addRecipeLine(server, latte, milk, line);
    dishes.push([latte, milk]);
  }
  const report = (await admin.get('/reports/stock-management')).text;
  const figures = JSON.parse(report.match(/data-figures="([^"]*)"/)[1].replace(/&quot;/g, '"')).products;
  const available = (id) => figures.find((p) => p.id === id).actual_stock;
  assert.deepEqual(dishes.map(([latte]) => available(latte)), cases.map(([, , units]) => units));

  // The last ingredient holds 0.0075: the same text on each page that shows it.
  const [, milk] = dishes.at(-1);
  const cell = (html, row, pattern) => html.match(new RegExp(`<tr ${row}="${milk}"[\\s\\S]*?</tr>`))[0].match(pattern)[1];
  const shown = {
    report: cell(report, 'data-product-id', /<td class="num fw-semibold">([^<]*)</),
    count: cell((await admin.get('/inventory/count')).text, 'data-product-id', /<td class="stock">([^<]*)</),
    products: cell((await admin.get('/products')).text, 'data-id', /<td>✓?<\/td><td>([^<]*)<\/td><td>[^<]*<\/td>\s*<\/tr>/),
  };
  assert.deepEqual(shown, { report: '0.0075', count: '0.0075', products: '0.0075' });
});

test('the stock report shows as available what the sale sells: one ingredient\'s lines added up, a bad line selling none', async () => {
  const cases = [
    // [label, ingredient stocks, recipe lines as [ingredient, per unit], available]
    ['cream 0.2 + 0.2 on 0.4', { cream: 0.4 }, [['cream', 0.2], ['cream', 0.2]], 1],
    ['0.1 + 0.2 on 0.3', { a: 0.3 }, [['a', 0.1], ['a', 0.2]], 1],
    ['0.2 + 0.2 on 0.3 beside 5 on 1', { a: 0.3, b: 1 }, [['a', 0.2], ['b', 5], ['a', 0.2]], 0],
    ['an older stored line of -0.5 beside a good one', { a: 5, b: 5 }, [['a', 1], ['b', -0.5]], 0],
    ['one line of 0.25 on 1.3', { a: 1.3 }, [['a', 0.25]], 5],
  ];
  const kits = [];
  for (const [, stocks, lines] of cases) {
    const kit = await product(0, { type: 'kit', price: 1 });
    await server.sql("UPDATE product SET unit = 'Kit' WHERE id = ?", [kit]);
    const ingredients = {};
    for (const [key, stock] of Object.entries(stocks)) ingredients[key] = await product(stock, { ingredient: true });
    for (const [key, perUnit] of lines) await addRecipeLine(server, kit, ingredients[key], perUnit);
    kits.push(kit);
  }
  const report = (await admin.get('/reports/stock-management')).text;
  const figures = JSON.parse(report.match(/data-figures="([^"]*)"/)[1].replace(/&quot;/g, '"')).products;
  assert.deepEqual(kits.map((kit, i) => [cases[i][0], figures.find((p) => p.id === kit).actual_stock]),
    cases.map(([label, , , units]) => [label, units]));

  // The counter sells exactly that many, and not one more.
  const sale = async (kit, quantity) => (await admin.postJson('/save_cart_american', {
    cart: [{ product_name: (await server.sql('SELECT name FROM product WHERE id = ?', [kit]))[0].name, quantity }],
  })).status;
  const sold = [];
  for (const [i, kit] of kits.entries()) {
    const units = cases[i][3];
    sold.push([cases[i][0], await sale(kit, units + 1), units > 0 ? await sale(kit, units) : 'none']);
  }
  assert.deepEqual(sold, cases.map(([label, , , units]) => [label, 400, units > 0 ? 200 : 'none']));
});
