// Entering purchase invoices: the page, the product search, the invoice
// number check, and the save with its stock increases, refusals and races.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, grantFlags, seedCatalogue, signedIn, stockOf, textById } from '../lib/pos_fixtures.mjs';
import { insertPurchase, invoiceBody, purchaseLines, purchaseRow, savePurchase } from '../lib/purchase_fixtures.mjs';
import { readStyledSheet } from '../lib/xlsx_files.mjs';

let server;
let admin;
let cat;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_view_purchase_history', 'can_view_purchase_edit']);
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const count = async (table) => (await server.sql(`SELECT COUNT(*) AS n FROM ${table}`))[0].n;

describe('purchase_products page', () => {
  test('lists every supplier as text', async () => {
    await server.sql("INSERT INTO supplier (name) VALUES ('<b>Nile</b> & Co')");
    const res = await admin.get('/purchase_products');
    assert.equal(res.status, 200);
    assert.match(res.text, /&lt;b&gt;Nile&lt;\/b&gt; &amp; Co/);
    assert.match(res.text, new RegExp(`<option value="${cat.supplierId}">Supplier main</option>`));
    assert.equal(res.headers.get('cache-control'), 'no-store, no-cache, must-revalidate, max-age=0');
  });
});

describe('search_products', () => {
  test('finds countable products by name or code, in any letter case', async () => {
    const c = await seedCatalogue(server, 'search');
    const flour = await addProduct(server, c, { name: 'Zflour', ingredient: true, stock: 4 });
    const cola = await addProduct(server, c, { name: 'Zcola' });
    const kitNoRecipe = await addProduct(server, c, { name: 'Zbox', type: 'kit' });
    const dish = await addProduct(server, c, { name: 'Zcake', type: 'kit' });
    await addRecipeLine(server, dish, flour, 2);
    // A dish whose ingredient flag is NULL is still a dish.
    const nullFlagDish = await addProduct(server, c, { name: 'Zpie' });
    await server.sql('UPDATE product SET is_ingredient = NULL, unit = ?, cost_price = 3.25 WHERE id = ?', ['kg', nullFlagDish]);
    await addRecipeLine(server, nullFlagDish, flour, 1);
    // An ingredient that is also some recipe's dish is still offered.
    const base = await addProduct(server, c, { name: 'Zbase', ingredient: true });
    await addRecipeLine(server, base, flour, 1);

    const ids = async (query) => {
      const res = await admin.get('/search_products' + (query === undefined ? '' : `?query=${encodeURIComponent(query)}`));
      assert.equal(res.status, 200);
      return res.json().map((p) => p.id);
    };
    const all = [flour, cola, kitNoRecipe, base];
    assert.deepEqual((await ids('z')).filter((id) => all.includes(id)), all);
    assert.deepEqual(await ids('ZCOLA'), [cola]);
    assert.deepEqual(await ids('zcake'), []);
    assert.deepEqual(await ids('Zpie'), []);
    const [code] = await server.sql('SELECT code FROM product WHERE id = ?', [cola]);
    assert.deepEqual(await ids(code.code.toLowerCase()), [cola]);
    // No query, or a lone underscore, lists every countable product.
    const everything = await ids(undefined);
    assert.deepEqual(await ids(''), everything);
    assert.deepEqual(await ids('_'), everything);
    assert.ok(all.every((id) => everything.includes(id)) && !everything.includes(dish));

    const [found] = (await admin.get('/search_products?query=Zflour')).json();
    assert.deepEqual(found, {
      id: flour, code: found.code, name: 'Zflour', price: 1, unit: null, is_ingredient: true, stock_quantity: 4,
    });
  });
});

describe('check_invoice_number', () => {
  test('tells a taken number, of any status, from a free one; an empty one is never looked up', async () => {
    await insertPurchase(server, 'CHK-1', { supplierId: cat.supplierId, status: 'cancelled' });
    await insertPurchase(server, '', { supplierId: cat.supplierId });
    for (const [query, exists] of [['?invoice_number=CHK-1', true], ['?invoice_number=CHK-2', false],
      ['?invoice_number=', false], ['', false]]) {
      const res = await admin.get('/check_invoice_number' + query);
      assert.equal(res.status, 200);
      assert.deepEqual(res.json(), { exists }, query);
    }
    await server.sql("DELETE FROM purchase WHERE invoice_number = ''");
  });
});

describe('save_purchase', () => {
  test('stores the invoice, its lines under the products\' own names, and raises stock', async () => {
    const flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
    const sugar = await addProduct(server, cat, { name: 'Sugar' });
    await server.sql('UPDATE product SET stock_quantity = NULL WHERE id = ?', [sugar]);
    const body = invoiceBody('INV-100', cat.supplierId, [
      { id: flour, name: 'posted name', quantity: '2.5', price: 4 },
      { id: sugar, quantity: 5, price: 1.5 },
      { id: flour, quantity: 1, price: 4.5 },
    ], { subtotal: 999, tax: 1.4, total: 11.4 });
    const res = await admin.postJson('/save_purchase', body);
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { success: true });

    // The amounts come from the lines (10 + 7.5 + 4.5, taxed at 14 %), not from the posted figures.
    const p = await purchaseRow(server, 'INV-100');
    assert.deepEqual([p.subtotal, p.discount, p.tax, p.total, p.status], [22, 0, 3.08, 25.08, 'completed']);
    assert.deepEqual((await purchaseLines(server, 'INV-100')).map((l) => [l.product_name, l.quantity, l.price]),
      [['Flour', 2.5, 4], ['Sugar', 5, 1.5], ['Flour', 1, 4.5]]);
    assert.equal(await stockOf(server, flour), 13.5);
    assert.equal(await stockOf(server, sugar), 5);
    const [{ cost_price: cost }] = await server.sql('SELECT cost_price FROM product WHERE id = ?', [flour]);
    assert.equal(cost, 1);
    // The invoice date is the server's local clock, created_at the database's UTC one.
    const [{ local, utc }] = await server.sql('SELECT NOW() AS local, UTC_TIMESTAMP() AS utc');
    const near = (a, b) => Math.abs(Date.parse(a) - Date.parse(b)) < 120_000;
    assert.ok(near(p.date, local) && near(p.created_at, utc), `${p.date} / ${p.created_at}`);

    // An invoice without lines is stored with nothing to pay and changes no stock.
    await savePurchase(admin, 'INV-101', cat.supplierId, []);
    const empty = await purchaseRow(server, 'INV-101');
    assert.deepEqual([empty.subtotal, empty.discount, empty.tax, empty.total, await count('purchase_item')], [0, 0, 0, 0, 3]);
  });

  test('a discount is from nothing to the lines\' subtotal; beyond it the save is refused and nothing is stored', async () => {
    const salt = await addProduct(server, cat, { name: 'Discount salt', stock: 4 });
    const line = [{ id: salt, quantity: 1, price: 12.35 }];
    const beyond = (subtotal) => `discount must be between 0 and the subtotal of the lines (${subtotal})`;
    const refused = [
      // [number, lines, posted amounts, refusal]
      ['DISC-1', line, { discount: 50, total: -37.65 }, beyond('12.35')],
      ['DISC-2', line, { discount: -5, total: 17.35 }, beyond('12.35')],
      ['DISC-3', line, { discount: 12.36 }, beyond('12.35')],
      ['DISC-4', [], { discount: 2.5 }, beyond('0.00')],
    ];
    const stored = async () => [await count('purchase'), await count('purchase_item'), await stockOf(server, salt)];
    const before = await stored();
    for (const [number, lines, amounts, refusal] of refused) {
      const res = await admin.postJson('/save_purchase', invoiceBody(number, cat.supplierId, lines, amounts));
      assert.deepEqual([res.status, res.json()], [400, { error: refusal }], number);
    }
    assert.deepEqual(await stored(), before);

    const taken = [
      // [number, lines, posted amounts, stored subtotal, discount, tax, total]
      ['DISC-5', line, { discount: 12.35 }, 12.35, 12.35, 0, 0],
      ['DISC-6', line, { discount: 12.35, tax: 1.73 }, 12.35, 12.35, 1.73, 1.73],
      ['DISC-7', line, { discount: 0 }, 12.35, 0, 0, 12.35],
    ];
    for (const [number, lines, amounts, ...expected] of taken) {
      await savePurchase(admin, number, cat.supplierId, lines, amounts);
      const p = await purchaseRow(server, number);
      assert.deepEqual([p.subtotal, p.discount, p.tax, p.total], expected, number);
    }
  });

  test('the amounts are the lines\' cents: the entry, the invoice page and the export agree, an edit keeps them', async () => {
    const a = await addProduct(server, cat, { name: 'Cents A', stock: 0 });
    const b = await addProduct(server, cat, { name: 'Cents B', stock: 0 });
    // Each line is shown and kept rounded once: 12.35 + 12.35 + 8.33 (2.5 x 3.3333 = 8.33325).
    const lines = [{ id: a, quantity: 1, price: 12.345 }, { id: a, quantity: 1, price: 12.345 }, { id: b, quantity: 2.5, price: 3.3333 }];
    const cases = [
      // [number, posted amounts (the unrounded sum's figures), stored subtotal, discount, tax, total]
      ['CENTS-1', { subtotal: 33.02, tax: 4.62, total: 37.64 }, 33.03, 0, 4.62, 37.65],
      ['CENTS-2', { subtotal: 33.02, discount: 3.005, tax: 0, total: 30.01 }, 33.03, 3.01, 0, 30.02],
      ['CENTS-3', { subtotal: 1, discount: 1, tax: 99, total: 1 }, 33.03, 1, 4.62, 36.65],
    ];
    for (const [number, posted, ...stored] of cases) {
      await savePurchase(admin, number, cat.supplierId, lines, posted);
      const p = await purchaseRow(server, number);
      assert.deepEqual([p.subtotal, p.discount, p.tax, p.total], stored, number);
      const page = (await admin.get('/purchase_details/' + number)).text;
      assert.deepEqual(['invoice-subtotal', 'invoice-discount', 'invoice-tax', 'invoice-total'].map((id) => textById(page, id)),
        stored.map((x) => x.toFixed(2)), number);
    }
    const res = await fetch(new URL('/purchases/export-excel?invoice_number=CENTS-1', server.baseUrl), { headers: { cookie: admin.jar.header() } });
    const sheet = readStyledSheet(Buffer.from(await res.arrayBuffer()));
    assert.deepEqual(['E', 'F', 'G', 'H'].map((c) => sheet.cells[`${c}2`].value), [33.03, 0, 4.62, 37.65]);
    assert.deepEqual(['F5', 'F6', 'F7'].map((ref) => sheet.cells[ref].value), [12.35, 12.35, 8.33]);

    // Raising a line and setting it back stores the same amounts again.
    const [first] = await purchaseLines(server, 'CENTS-1');
    for (const [from, to] of [[1, 2], [2, 1]]) {
      const edit = await admin.postJson('/api/update_purchase',
        { invoice_number: 'CENTS-1', updated_items: [{ id: first.id, originalQuantity: from, newQuantity: to }] });
      assert.equal(edit.status, 200);
    }
    const edited = await purchaseRow(server, 'CENTS-1');
    assert.deepEqual([edited.subtotal, edited.tax, edited.total], [33.03, 4.62, 37.65]);
  });

  test('a taken number, also a cancelled invoice\'s or an empty one, is refused with status 200', async () => {
    const tea = await addProduct(server, cat, { name: 'Tea', stock: 1 });
    await insertPurchase(server, 'VOID-1', { supplierId: cat.supplierId, status: 'cancelled' });
    await savePurchase(admin, '', cat.supplierId, []);
    for (const number of ['VOID-1', '']) {
      const res = await admin.postJson('/save_purchase', invoiceBody(number, cat.supplierId, [{ id: tea, quantity: 3, price: 1 }]));
      assert.equal(res.status, 200);
      assert.deepEqual(res.json(), { success: false, error: 'رقم الفاتورة موجود بالفعل' });
    }
    assert.equal(await stockOf(server, tea), 1);
    await server.sql("DELETE FROM purchase WHERE invoice_number = ''");
  });

  test('an unknown product id answers 404 with the line\'s code and stores nothing of the invoice', async () => {
    const a = await addProduct(server, cat, { name: 'A', stock: 1 });
    const b = await addProduct(server, cat, { name: 'B', stock: 1 });
    const before = [await count('purchase'), await count('purchase_item')];
    const res = await admin.postJson('/save_purchase', invoiceBody('INV-404', cat.supplierId, [
      { id: a, quantity: 2, price: 1 },
      { id: b, quantity: 3, price: 1 },
      { id: 999999, code: 'X-9', quantity: 1, price: 1 },
      { id: 'not even an id', quantity: 'junk' },
    ]));
    assert.deepEqual([res.status, res.json()], [404, { error: 'Product with code X-9 not found' }]);
    const numeric = await admin.postJson('/save_purchase',
      invoiceBody('INV-405', cat.supplierId, [{ id: 999999, code: 77, quantity: 1, price: 1 }]));
    assert.deepEqual([numeric.status, numeric.json()], [404, { error: 'Product with code 77 not found' }]);
    assert.deepEqual([await count('purchase'), await count('purchase_item')], before);
    assert.deepEqual([await stockOf(server, a), await stockOf(server, b)], [1, 1]);
  });

  test('bodies that cannot be stored are refused with 400 naming the fault, and store nothing', async () => {
    const p = await addProduct(server, cat, { name: 'Refused', stock: 7 });
    const line = { id: p, quantity: 1, price: 1 };
    const cases = [
      ['not an object', [1, 2]],
      ['no products', (() => { const b = invoiceBody('BAD-1', cat.supplierId, [line]); delete b.products; return b; })()],
      ['a quantity that is no number', invoiceBody('BAD-2', cat.supplierId, [{ ...line, quantity: 'two' }])],
      ['a quantity of nan', invoiceBody('BAD-3', cat.supplierId, [{ ...line, quantity: 'nan' }])],
      ['an infinite quantity', invoiceBody('BAD-4', cat.supplierId, [{ ...line, quantity: '1e999' }])],
      ['a null price', invoiceBody('BAD-5', cat.supplierId, [{ ...line, price: null }])],
      ['an id beyond the column', invoiceBody('BAD-6', cat.supplierId, [{ ...line, id: 1e12 }])],
      ['an unknown supplier', invoiceBody('BAD-7', 999999, [line])],
      ['a null total', invoiceBody('BAD-8', cat.supplierId, [line], { total: null })],
    ];
    const before = await count('purchase');
    for (const [label, body] of cases) {
      const res = await admin.postJson('/save_purchase', body);
      assert.equal(res.status, 400, label);
      const { error, success } = res.json();
      assert.ok(error && success === undefined, label);
    }
    // JSON that does not parse.
    const broken = await admin.request('POST', '/save_purchase', { body: '{"quantity": NaN}', headers: { 'content-type': 'application/json' } });
    assert.deepEqual([broken.status, broken.json()], [400, { error: 'The request body is not valid JSON' }]);
    assert.equal(server.output().filter((l) => l.startsWith('Error saving purchase: ')).length, 0);
    assert.equal(await count('purchase'), before);
    assert.equal(await stockOf(server, p), 7);
  });

  test('twenty saves at once of one product raise its stock by exactly twenty', async () => {
    const beans = await addProduct(server, cat, { name: 'Beans', stock: 0 });
    const results = await Promise.all(Array.from({ length: 20 }, (_, i) =>
      admin.postJson('/save_purchase', invoiceBody(`PAR-${i}`, cat.supplierId, [{ id: beans, quantity: 1, price: 2 }]))));
    assert.deepEqual(results.map((r) => r.status), Array(20).fill(200));
    assert.equal(await stockOf(server, beans), 20);
  });

  test('of saves racing for one new number, one is stored and the others get the duplicate answer', async () => {
    const rice = await addProduct(server, cat, { name: 'Rice', stock: 0 });
    const results = await Promise.all(Array.from({ length: 8 }, () =>
      admin.postJson('/save_purchase', invoiceBody('RACE-1', cat.supplierId, [{ id: rice, quantity: 1, price: 2 }]))));
    assert.deepEqual(results.map((r) => r.status), Array(8).fill(200));
    const answers = results.map((r) => r.json());
    assert.equal(answers.filter((a) => a.success).length, 1);
    assert.ok(answers.filter((a) => !a.success).every((a) => a.error === 'رقم الفاتورة موجود بالفعل'));
    assert.equal(await stockOf(server, rice), 1);
  });
});
