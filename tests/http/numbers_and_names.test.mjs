// Numbers beyond the system's bounds refused by every writer; pages, reports
// and exports that still answer over absurd stored rows; products told apart
// by their exact names.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, addRecipeLine, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase, invoiceBody, purchaseLines } from '../lib/purchase_fixtures.mjs';
import { figuresOf } from '../lib/report_fixtures.mjs';
import { XLSX_TYPE, sheet } from '../lib/xlsx_files.mjs';

const UNSHOWABLE = 'خارج النطاق';

let server;
let admin;
let cat;

before(async () => {
  server = await startServer();
  // Every flag, so that each route is reached.
  admin = await userWithFlags(client, server, await signedIn(client, server), 'boss', [
    'can_view_reports', 'can_manage_inventory', 'can_access_tables_section', 'can_manage_users', 'can_manage_buttons',
    'can_manage_products', 'can_manage_products_add_edit', 'can_manage_categories', 'can_manage_suppliers',
    'can_view_purchase_history', 'can_view_purchase_edit', 'can_manage_settings', 'can_cancel_orders',
    'can_apply_discounts', 'can_manage_tables', 'can_view_kitchen_orders']);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const count = async (table) => (await server.sql(`SELECT COUNT(*) AS n FROM ${table}`))[0].n;
const codeOf = async (id) => (await server.sql('SELECT code FROM product WHERE id = ?', [id]))[0].code;

function upload(path, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: XLSX_TYPE }), 'count.xlsx');
  return admin.postMultipart(path, form);
}

describe('writers refuse numbers beyond the bounds and write nothing', () => {
  test('purchase save: absurd quantities, prices and totals, negative or zero lines', async () => {
    const id = await addProduct(server, cat, { name: 'Flour', stock: 82 });
    const cases = [
      [{ quantity: 1e200, price: 1e200 }, {}],
      [{ quantity: 1, price: 2 }, { total: 1e307 }],
      [{ quantity: 1, price: 2 }, { subtotal: '2e9' }],
      [{ quantity: 1, price: 2 }, { discount: -1e10 }],
      [{ quantity: 1e307, price: 1 }, {}],
      [{ quantity: 1000001, price: 1 }, {}],
      [{ quantity: 1, price: 1000000001 }, {}],
      [{ quantity: -5, price: 1 }, {}],
      [{ quantity: 0, price: 1 }, {}],
      [{ quantity: 1, price: -0.5 }, {}],
    ];
    let n = 0;
    for (const [line, amounts] of cases) {
      const body = invoiceBody(`BIG-${++n}`, cat.supplierId, [{ id, ...line }], { subtotal: 1, total: 1, ...amounts });
      const res = await admin.postJson('/save_purchase', body);
      assert.equal(res.status, 400, JSON.stringify([line, amounts, res.text]));
      assert.ok(res.json().error, res.text);
    }
    assert.equal(await count('purchase'), 0);
    assert.equal(await stockOf(server, id), 82);

    // At the bounds themselves the invoice is taken.
    const res = await admin.postJson('/save_purchase', invoiceBody('EDGE', cat.supplierId,
      [{ id, quantity: 1000000, price: 1000000000 }], { subtotal: 1e9, tax: 0, total: 1e9 }));
    assert.deepEqual([res.status, res.json()], [200, { success: true }]);
    assert.equal(await stockOf(server, id), 1000082);
  });

  test('purchase edit: a new quantity beyond the bounds, negative or zero is invalid data', async () => {
    const id = await addProduct(server, cat, { name: 'Sugar', stock: 82 });
    await insertPurchase(server, 'ED-B', { supplierId: cat.supplierId, items: [{ name: 'Sugar', quantity: 4, price: 2 }] });
    const [line] = await purchaseLines(server, 'ED-B');
    for (const newQuantity of [1e307, 1000001, -3, 0]) {
      const res = await admin.postJson('/api/update_purchase',
        { invoice_number: 'ED-B', updated_items: [{ id: line.id, originalQuantity: 4, newQuantity }] });
      assert.deepEqual([res.status, res.json()], [400, { error: 'بيانات غير صالحة' }], String(newQuantity));
    }
    assert.deepEqual((await purchaseLines(server, 'ED-B')).map((l) => l.quantity), [4]);
    assert.equal(await stockOf(server, id), 82);
  });

  test('stock counts by page and by sheet, and damaged goods', async () => {
    const id = await addProduct(server, cat, { name: 'Salt', stock: 82 });
    for (const actual_count of [1e308, 1000001]) {
      const res = await admin.postJson('/inventory/save-count/', { counts: [{ product_id: id, actual_count }] });
      assert.deepEqual(res.json(), { success: false, error: 'Invalid count' });
    }
    const header = ['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count'];
    for (const figure of [1e308, '1E+308', 1000001]) {
      const res = await upload('/inventory/import-count/', sheet([header, [await codeOf(id), 'Salt', 'Product', 82, figure]]));
      assert.deepEqual([res.status, res.json()], [400, { error: 'Invalid count' }], String(figure));
    }
    assert.equal(await count('inventory_count'), 0);

    const res = await admin.postJson('/damaged_products/add', { product_id: id, quantity: 1e7, reason: 'spilt' });
    assert.deepEqual(res.json(), { success: false, error: 'Invalid quantity' });
    assert.equal(await count('damaged_product'), 0);
    assert.equal(await stockOf(server, id), 82);
  });

  test('catalogue prices, costs and stock by hand and by spreadsheet', async () => {
    const before = await count('product');
    const form = (fields) => ({
      code: `NEW-${Math.random()}`, name: 'Huge', category_id: cat.categoryId, supplier_id: cat.supplierId,
      cost_price: 1, selling_price: 2, stock_quantity: 3, ...fields,
    });
    for (const fields of [{ cost_price: '1e10' }, { selling_price: '1e300' }, { stock_quantity: '1000001' }]) {
      const res = await admin.postForm('/products-management/product/add', form(fields));
      assert.equal(res.status, 500, JSON.stringify(fields));
      assert.match(res.text, /^Error adding product: (سعر التكلفة|سعر البيع|المخزون): خارج النطاق المسموح$/);
    }
    const ingredient = await admin.postForm('/products-management/ingredient/add',
      { code: 'ING-HUGE', name: 'Huge', cost_price: '1', initial_stock: '1e300', unit: 'kg' });
    assert.deepEqual([ingredient.status, ingredient.text], [400, 'Invalid numeric values']);

    const header = ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'];
    const res = await upload('/products-management/import-ingredients',
      sheet([header, ['ING-X', 'X', 'kg', 1, 1e300, 'Supplier main'], ['ING-Y', 'Y', 'kg', 2e9, 1, 'Supplier main']]));
    assert.deepEqual(res.json().warnings, ['Error in row 2: Initial Stock: out of range', 'Error in row 3: Cost Price: out of range']);
    assert.equal(await count('product'), before);
  });

  test('a negative price is refused by every writer of a product price; zero is a price', async () => {
    const priced = async (code, cost, selling) => (await server.sql(
      'INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, is_ingredient, product_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())',
      [code, code, cat.categoryId, cat.supplierId, cost, selling, code.startsWith('ING') ? 1 : 0, 'kit'])).insertId;
    const kit = await priced('NEG-KIT', 3, 4);
    const ingredient = await priced('ING-NEG', 5, 0);
    const hubForm = (fields) => ({
      code: 'NEG-NEW', name: 'Negative', category_id: cat.categoryId, supplier_id: cat.supplierId,
      cost_price: 1, selling_price: 2, ...fields,
    });
    const pageForm = (fields) => ({
      code: 'NEG-PAGE', name: 'Negative', category: cat.categoryId, supplier: cat.supplierId,
      cost_price: 1, selling_price: 2, unit: 'Each', ...fields,
    });
    const productsSheet = (cost, selling) => sheet([
      ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Cost Price', 'Selling Price'],
      ['NEG-SHEET', 'Negative', 'Category main', 'Supplier main', 'Simple Product', cost, selling]]);
    const ingredientsSheet = (cost) => sheet([
      ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'],
      ['ING-NEG', 'Renamed', 'kg', cost, 1, 'Supplier main']]);
    const refusals = [
      ['hub add, selling', () => admin.postForm('/products-management/product/add', hubForm({ selling_price: '-1' })),
        (res) => [res.status, res.text], [500, 'Error adding product: سعر البيع: لا يقبل قيمة سالبة']],
      ['hub add, cost', () => admin.postForm('/products-management/product/add', hubForm({ cost_price: '-1' })),
        (res) => [res.status, res.text], [500, 'Error adding product: سعر التكلفة: لا يقبل قيمة سالبة']],
      ['update', () => admin.postForm(`/products-management/product/update/${kit}`, { cost_price: 1, selling_price: '-2' }),
        (res) => [res.status, res.json()], [500, { error: 'سعر البيع: لا يقبل قيمة سالبة' }]],
      ['products page', () => admin.postForm('/products', pageForm({ selling_price: '-0.01' })),
        (res) => [res.status, res.text.includes('سعر البيع: لا يقبل قيمة سالبة')], [400, true]],
      ['ingredient add', () => admin.postForm('/products-management/ingredient/add',
        { code: 'ING-NEW', name: 'Salt', cost_price: '-1', unit: 'kg' }),
      (res) => [res.status, res.text], [400, 'Invalid numeric values']],
      ['ingredient edit', () => admin.postForm(`/products-management/ingredient/edit/${ingredient}`,
        { code: 'ING-NEG', name: 'Renamed', cost_price: '-1', unit: 'kg' }),
      (res) => [res.status, res.text], [500, 'Error updating ingredient: سعر التكلفة: لا يقبل قيمة سالبة']],
      ['products import', () => upload('/products-management/import-products', productsSheet(1, -1)),
        (res) => res.json(), { success: true, message: '0 product imported successfully',
          warnings: ['صف 2: Selling Price: a price cannot be negative'] }],
      ['ingredients import', () => upload('/products-management/import-ingredients', ingredientsSheet(-3)),
        (res) => res.json(), { success: true, message: 'Successfully processed 0 ingredients',
          warnings: ['Error in row 2: Cost Price: a price cannot be negative'] }],
    ];
    const products = async () => server.sql('SELECT code, name, cost_price, selling_price FROM product ORDER BY id');
    const before = await products();
    for (const [writer, send, seen, expected] of refusals) {
      assert.deepEqual(seen(await send()), expected, writer);
    }
    assert.deepEqual(await products(), before);

    // Zero stays a price, by hand and by sheet.
    const zero = await admin.postForm('/products-management/product/add', hubForm({ cost_price: '0', selling_price: '-0' }));
    assert.equal(zero.status, 302, zero.text);
    const updated = await admin.postForm(`/products-management/product/update/${kit}`, { cost_price: 0, selling_price: 0 });
    assert.equal(updated.status, 200, updated.text);
    const imported = await upload('/products-management/import-products', productsSheet(0, 0));
    assert.equal(imported.json().message, '1 product imported successfully', imported.text);
    assert.deepEqual(await server.sql(
      "SELECT code, cost_price, selling_price, CAST(selling_price AS CHAR) AS shown FROM product WHERE code IN ('NEG-NEW', 'NEG-KIT', 'NEG-SHEET') ORDER BY code"),
    [{ code: 'NEG-KIT', cost_price: 0, selling_price: 0, shown: '0' },
      { code: 'NEG-NEW', cost_price: 0, selling_price: 0, shown: '0' },
      { code: 'NEG-SHEET', cost_price: 0, selling_price: 0, shown: '0' }]);
  });

  test('cart and counter quantities', async () => {
    const id = await addProduct(server, cat, { name: 'Bun', stock: 5e6, price: 1 });
    await server.sql("INSERT INTO `table` (number, status, created_at) VALUES ('9', 'available', NOW())");
    const saved = await admin.postJson('/save_cart/9', { cart: [{ product_name: 'Bun', quantity: 1000001 }] });
    assert.notEqual(saved.json().success, true, saved.text);
    const sold = await admin.postJson('/checkout_american', {
      cart: [{ product_id: id, product_name: 'Bun', quantity: 1000001, price: 1 }],
      subtotal: 1000001, discount_amount: 0, final_total: 1000001,
    });
    assert.equal(sold.status, 400, sold.text);
    assert.deepEqual([await count('cart_item'), await count('receipt'), await stockOf(server, id)], [0, 0, 5e6]);
  });
});

describe('readers over absurd stored rows', () => {
  test('the dashboard, reports, invoice page and exports answer, showing what cannot be shown as such', async () => {
    const id = await addProduct(server, cat, { name: 'Absurd', stock: 1e308 });
    await server.sql('UPDATE product SET cost_price = 5 WHERE id = ?', [id]);
    const today = (await server.sql("SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s') AS t"))[0].t;
    for (const n of [1, 2, 3]) {
      await insertPurchase(server, `ABS-${n}`, {
        supplierId: cat.supplierId, date: today, subtotal: 1.7e308, total: 1.7e308,
        items: [{ name: 'Absurd', quantity: 1e200, price: 1e200 }],
      });
    }
    await addReceipt(server, {
      subtotal: 1.7e308, total: 1.7e308, cancelledAmount: -1.7e308,
      items: [{ name: 'Absurd', quantity: 5, price: 1e300 }, { name: 'Absurd', quantity: 2, price: 1e300, status: 'cancelled' }],
    });

    const dashboard = await admin.get('/Qormel/Dashboard/dashboard');
    assert.equal(dashboard.status, 200, dashboard.text.slice(0, 300));
    for (const figure of ['total-sales', 'total-purchases', 'inventory-value']) {
      assert.match(dashboard.text, new RegExp(`id="${figure}">${UNSHOWABLE}<`), figure);
    }
    const day = new Date().toISOString().slice(0, 10);
    for (const path of ['/reports/sales', '/reports/return-products', '/reports/stock-management',
      `/reports/daily-product-sales?start_date=${day}&end_date=${day}`, '/reports/supplier-purchases',
      '/purchase_details/ABS-1', '/api/purchase_details/ABS-1', '/list_purchases', '/api/purchases', '/get_top_products',
      '/purchases/export-excel', '/reports/sales/export-excel', '/inventory/export-count/', '/inventory/count']) {
      const res = await admin.get(path);
      assert.equal(res.status, 200, `${path}: ${res.text.slice(0, 300)}`);
      if (!path.includes('export')) assert.doesNotMatch(res.text, /\binf\b|Error loading/, path);
    }
    assert.match((await admin.get('/purchase_details/ABS-1')).text, new RegExp(UNSHOWABLE));
  });
});

describe('products are named exactly', () => {
  // Cafe/Café and tea/TEA differ in accent and case; "tea " only by a trailing blank.
  const names = ['Cafe', 'Café', 'tea', 'TEA', 'tea '];
  let ids;
  before(async () => {
    ids = {};
    for (const name of names) ids[name] = await addProduct(server, cat, { name, stock: 100, price: 10 });
  });
  const stocks = async () => Promise.all(names.map((n) => stockOf(server, ids[n])));

  test('a purchase edit moves the stock of the product named on each line', async () => {
    await insertPurchase(server, 'EXACT-1', {
      supplierId: cat.supplierId,
      items: [{ name: 'Café', quantity: 5, price: 1 }, { name: 'TEA', quantity: 4, price: 1 }, { name: 'tea ', quantity: 3, price: 1 }],
    });
    const lines = await purchaseLines(server, 'EXACT-1');
    const res = await admin.postJson('/api/update_purchase', {
      invoice_number: 'EXACT-1', deleted_items: lines.map((l) => ({ id: l.id, originalQuantity: l.quantity })),
    });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(await stocks(), [100, 95, 100, 96, 97]);
    await server.sql('UPDATE product SET stock_quantity = 100');
  });

  test('the invoice record names the product of exactly that name', async () => {
    await insertPurchase(server, 'EXACT-2', { supplierId: cat.supplierId, items: [{ name: 'TEA', quantity: 1, price: 1 }] });
    const record = (await admin.get('/api/purchase_details/EXACT-2')).json();
    assert.deepEqual(record.items.map((i) => i.product_id), [ids.TEA]);
  });

  test('a return puts stock back on the product of exactly that name', async () => {
    const r = await addReceipt(server, {
      subtotal: 30, total: 30, items: [{ name: 'Café', quantity: 1, price: 10 }, { name: 'TEA', quantity: 2, price: 10 }],
    });
    const items = await server.sql('SELECT id FROM receipt_item WHERE receipt_id = ? ORDER BY id', [r.id]);
    for (const item of items) {
      const res = await admin.postJson(`/api/return_receipt_item/${r.orderCode}/${item.id}`, {});
      assert.equal(res.status, 200, res.text);
    }
    assert.deepEqual(await stocks(), [100, 101, 100, 102, 100]);
    await server.sql('UPDATE product SET stock_quantity = 100');
  });

  test('names posted to a table save, a counter save and a cancel find exactly their product, the lowest id among twins', async () => {
    // A later product named exactly like one of them: empty, so a sale that reached it would be refused.
    const twin = await addProduct(server, cat, { name: 'TEA', stock: 0, price: 10 });
    const saved = await admin.postJson('/save_cart/90', { cart: [{ product_name: 'tea ', quantity: 3 },
      { product_name: 'Café', quantity: 1 }, { product_name: 'TEA', quantity: 2 }, { product_name: 'TEA', quantity: 1 }] });
    assert.equal(saved.status, 200, saved.text);
    assert.deepEqual((await server.sql('SELECT product_id, quantity FROM cart_item WHERE table_number = 90 ORDER BY id'))
      .map((l) => [l.product_id, l.quantity]), [[ids['tea '], 3], [ids['Café'], 1], [ids.TEA, 3]]);
    assert.deepEqual(await stocks(), [100, 99, 100, 97, 97]);

    for (const [name, answer] of [['TEA', 200], ['Tea', 400], ['CAFÉ', 400], ['tea  ', 400], ['Cafe ', 400]]) {
      const res = await admin.postJson('/save_cart_american', { cart: [{ product_name: 'Café', quantity: 1 }, { product_name: name, quantity: 5 }] });
      assert.deepEqual([res.status, res.json()], [answer, answer === 200 ? { message: 'Cart saved successfully' }
        : { error: `Product ${name} not found` }], name);
    }

    const r = await addReceipt(server, { subtotal: 40, total: 40, items: [{ name: 'Café', quantity: 1, price: 10 },
      { name: 'TEA', quantity: 2, price: 10 }, { name: 'tea ', quantity: 1, price: 10 }] });
    assert.equal((await admin.postJson(`/cancel_receipt/${r.orderCode}`, {})).status, 200);
    assert.deepEqual(await stocks(), [100, 100, 100, 99, 98]);
    assert.equal(await stockOf(server, twin), 0);
    await server.sql('DELETE FROM cart_item WHERE table_number = 90');
    await server.sql('DELETE FROM product WHERE id = ?', [twin]);
    await server.sql('UPDATE product SET stock_quantity = 100');
  });

  test('the daily product sales report keeps each exact name apart', async () => {
    const day = '2026-02-02';
    await addReceipt(server, {
      createdAt: `${day} 10:00:00`, subtotal: 0, total: 0,
      items: [{ name: 'Cafe', quantity: 1, price: 1 }, { name: 'Café', quantity: 2, price: 1 },
        { name: 'tea', quantity: 3, price: 1 }, { name: 'TEA', quantity: 4, price: 1 }, { name: 'tea ', quantity: 5, price: 1 }],
    });
    const res = await admin.get(`/reports/daily-product-sales?start_date=${day}&end_date=${day}`);
    const rows = figuresOf(res.text).daily_sales.map((r) => [r.product_name, r.quantity, r.product_code]);
    const expected = await Promise.all(names.map(async (n, i) => [n, i + 1, await codeOf(ids[n])]));
    assert.deepEqual(rows.sort((a, b) => a[1] - b[1]), expected);
  });
});

describe('catalogue values that cannot break a sale later', () => {
  test('a recipe quantity of zero or less and a negative opening stock are refused by every writer', async () => {
    const flour = await addProduct(server, cat, { name: 'Rye flour', stock: 50, ingredient: true });
    const kit = await addProduct(server, cat, { name: 'Rye bread', type: 'kit' });
    await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 2)', [kit, flour]);
    const recipe = (quantity) => [['ingredients[]', flour], ['quantities[]', quantity]];
    const hubForm = (fields, lines = []) => [...Object.entries({
      code: 'RYE-NEW', name: 'Rye', category_id: cat.categoryId, supplier_id: cat.supplierId,
      cost_price: 1, selling_price: 2, product_type: 'kit', ...fields,
    }), ...lines];
    const pageForm = (fields, lines = []) => [...Object.entries({
      code: 'RYE-PAGE', name: 'Rye', category: cat.categoryId, supplier: cat.supplierId,
      cost_price: 1, selling_price: 2, unit: 'Each', ...fields,
    }), ...lines];
    const productsSheet = (stock, quantity) => sheet([
      ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Initial Stock', 'Cost Price', 'Selling Price',
        'Ingredient 1', 'Quantity 1'],
      ['RYE-SHEET', 'Rye', 'Category main', 'Supplier main', 'Composite Product', stock, 1, 2, 'Rye flour', quantity]]);
    const ingredientsSheet = (code, stock) => sheet([
      ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'], [code, 'Rye flour', 'kg', 1, stock, 'Supplier main']]);
    const [{ code: flourCode }] = await server.sql('SELECT code FROM product WHERE id = ?', [flour]);
    const hub = (res) => [res.status, res.text];
    const notAboveZero = 'كمية المكون: يجب أن تكون أكبر من صفر';
    // Every recipe writer, with a line of zero or less; 0.0000004 keeps nothing
    // on the six decimals a line is stored on, so it is a line of 0.
    const lineRefusals = (quantity) => [
      [`hub add, line ${quantity}`, () => admin.postForm('/products-management/product/add', hubForm({}, recipe(quantity))),
        hub, [500, `Error adding product: ${notAboveZero}`]],
      [`update, line ${quantity}`, () => admin.postForm(`/products-management/product/update/${kit}`,
        [['cost_price', 1], ['selling_price', 2], ...recipe(quantity)]),
      (res) => [res.status, res.json()], [500, { error: notAboveZero }]],
      [`products page, line ${quantity}`, () => admin.postForm('/products', pageForm({}, recipe(quantity))),
        (res) => [res.status, res.text.includes(notAboveZero)], [400, true]],
      [`products import, line ${quantity}`, () => upload('/products-management/import-products', productsSheet(1, Number(quantity))),
        (res) => res.json().warnings, ['صف 2: Quantity 1: a recipe quantity must be above zero']],
    ];
    const refusals = [
      ...['-1', '0', '0.0000004', '-0.0000004'].flatMap(lineRefusals),
      ['hub add, stock -1', () => admin.postForm('/products-management/product/add', hubForm({ stock_quantity: '-1' })), hub,
        [500, 'Error adding product: المخزون: لا يقبل قيمة سالبة']],
      ['products page, stock -2', () => admin.postForm('/products', pageForm({ stock_quantity: '-2' })),
        (res) => [res.status, res.text.includes('المخزون: لا يقبل قيمة سالبة')], [400, true]],
      ['ingredient add, stock -1', () => admin.postForm('/products-management/ingredient/add',
        { code: 'ING-RYE', name: 'Rye', cost_price: '1', initial_stock: '-1', unit: 'kg' }), hub,
      [400, 'Invalid numeric values']],
      ['products import, stock -1', () => upload('/products-management/import-products', productsSheet(-1, 1)),
        (res) => res.json().warnings, ['صف 2: Initial Stock: a stock cannot be negative']],
      ['ingredients import, new stock -2', () => upload('/products-management/import-ingredients', ingredientsSheet('ING-RYE2', -2)),
        (res) => res.json().warnings, ['Error in row 2: Initial Stock: a stock cannot be negative']],
      ['ingredients import, replaced stock -1', () => upload('/products-management/import-ingredients', ingredientsSheet(flourCode, -1)),
        (res) => res.json().warnings, ['Error in row 2: Initial Stock: a stock cannot be negative']],
    ];
    const stored = async () => [await server.sql('SELECT id, code, stock_quantity FROM product ORDER BY id'),
      await server.sql('SELECT product_id, ingredient_id, quantity FROM product_ingredient ORDER BY id')];
    const before = await stored();
    for (const [writer, send, seen, expected] of refusals) {
      assert.deepEqual(seen(await send()), expected, writer);
    }
    assert.deepEqual(await stored(), before);
  });

  test('a product with an older stored line of zero or less answers its sale and the stock questions with a clear refusal, changing nothing', async () => {
    const milk = await addProduct(server, cat, { name: 'Old milk', stock: 40, ingredient: true });
    const beans = await addProduct(server, cat, { name: 'Old beans', stock: 40, ingredient: true });
    await server.sql("INSERT INTO `table` (number, status, created_at) VALUES ('31', 'available', NOW())");
    // Alone, a line of -1 once made the stock statement one the database refuses.
    for (const [name, lines] of [['Old latte', [[beans, 1], [milk, -1]]], ['Old mocha', [[beans, 1], [milk, 0]]],
      ['Old cortado', [[milk, -1]]], ['Old macchiato', [[beans, 1], [milk, -0.5]]]]) {
      const kit = await addProduct(server, cat, { name, type: 'kit', price: 5, stock: 9 });
      for (const [ingredient, quantity] of lines) await addRecipeLine(server, kit, ingredient, quantity);
      const refusal = `لا يمكن بيع ${name}: في وصفته كمية غير صالحة (صفر أو أقل) للمكون Old milk، صحّح الوصفة أولاً`;
      const before = [await count('receipt'), await count('cart_item'), await stockOf(server, milk), await stockOf(server, beans)];
      const sold = await admin.postJson('/checkout_american', {
        cart: [{ product_id: kit, product_name: name, quantity: 2, price: 5 }], subtotal: 10, discount_amount: 0, final_total: 10,
      });
      assert.deepEqual([sold.status, sold.json().error], [400, refusal], sold.text);
      const checked = await admin.postJson('/save_cart_american', { cart: [{ product_name: name, quantity: 1 }] });
      assert.deepEqual([checked.status, checked.json().error], [400, refusal], checked.text);
      const saved = await admin.postJson('/save_cart/31', { cart: [{ product_name: name, quantity: 1 }] });
      assert.deepEqual([saved.status, saved.json().error], [400, refusal], saved.text);
      // The stock questions the pages ask before adding it answer as the sale will.
      for (const question of ['/check_stock', '/check_stock_american']) {
        const asked = await admin.get(`${question}/${kit}/1`);
        assert.deepEqual([asked.status, asked.json()], [400, { error: refusal }], `${question} ${name}`);
      }
      assert.deepEqual([await count('receipt'), await count('cart_item'), await stockOf(server, milk),
        await stockOf(server, beans)], before, name);
    }
  });

  test('a price keeps four decimals at every writer: 1.00004 is stored and charged as 1', async () => {
    const kit = await addProduct(server, cat, { name: 'Fine kit', type: 'kit', price: 3 });
    const ingredient = await addProduct(server, cat, { name: 'Fine salt', ingredient: true, price: 0 });
    const [{ code: saltCode }] = await server.sql('SELECT code FROM product WHERE id = ?', [ingredient]);
    const fine = '1.00004';
    const writes = [
      () => admin.postForm('/products-management/product/add', { code: 'FINE-HUB', name: 'Fine hub',
        category_id: cat.categoryId, supplier_id: cat.supplierId, cost_price: fine, selling_price: fine }),
      () => admin.postForm(`/products-management/product/update/${kit}`, { cost_price: fine, selling_price: fine }),
      () => admin.postForm('/products', { code: 'FINE-PAGE', name: 'Fine page', category: cat.categoryId,
        supplier: cat.supplierId, cost_price: fine, selling_price: fine, unit: 'Each' }),
      () => admin.postForm('/products-management/ingredient/add',
        { code: 'FINE-ING', name: 'Fine ingredient', cost_price: fine, unit: 'kg' }),
      () => admin.postForm(`/products-management/ingredient/edit/${ingredient}`,
        { code: saltCode, name: 'Fine salt', cost_price: fine, unit: 'kg' }),
      () => upload('/products-management/import-products', sheet([
        ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Cost Price', 'Selling Price'],
        ['FINE-SHEET', 'Fine sheet', 'Category main', 'Supplier main', 'Simple Product', 1.00004, 1.00004]])),
      () => upload('/products-management/import-ingredients', sheet([
        ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'],
        ['FINE-ING-SHEET', 'Fine sheet salt', 'kg', 1.00004, 1, 'Supplier main']])),
    ];
    for (const write of writes) {
      const res = await write();
      assert.ok(res.status < 400, res.text);
    }
    const rows = await server.sql(
      `SELECT code, CAST(cost_price AS CHAR) AS cost, CAST(selling_price AS CHAR) AS selling FROM product
       WHERE code LIKE 'FINE-%' OR id IN (?, ?) ORDER BY code`, [kit, ingredient]);
    assert.equal(rows.length, 7);
    for (const row of rows) {
      assert.equal(row.cost, '1', row.code);
      assert.ok(['0', '1'].includes(row.selling), `${row.code}: ${row.selling}`);
    }
  });
});
