// Values a column cannot hold (too long, no UTF-8, beyond INT, naming no row)
// are refused by each route in its own way, naming the field, before the
// database sees them; and whatever the database still refuses never reaches
// an answer in its own words.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, textById, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { invoiceBody } from '../lib/purchase_fixtures.mjs';
import { XLSX_TYPE, sheet } from '../lib/xlsx_files.mjs';

const GENERIC = 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.';

let server;
let admin;
let cat;

before(async () => {
  server = await startServer();
  admin = await userWithFlags(client, server, await signedIn(client, server), 'boss', [
    'can_manage_inventory', 'can_access_tables_section', 'can_manage_users', 'can_manage_products',
    'can_manage_products_add_edit', 'can_manage_categories', 'can_manage_suppliers', 'can_view_purchase_history',
    'can_manage_settings', 'can_manage_tables']);
  cat = await seedCatalogue(server);
  await admin.get('/settings');  // the company row, made on first need
});
after(() => server?.stop());

const TABLES = ['product', 'supplier', 'category', 'preparation_methods', '`user`', '`table`', 'discount',
  'email_contact', 'purchase', 'purchase_item', 'cart_item', 'damaged_product'];

// Every row of the tables the routes write, and the company's names.
async function stored() {
  const out = {};
  for (const t of TABLES) out[t] = await server.sql(`SELECT * FROM ${t} ORDER BY id`);
  out.company = await server.sql('SELECT company_name, branch_name, smtp_server FROM company_settings');
  return out;
}

// The database's own words, or its name, anywhere in an answer.
function assertNoDatabaseText(text, what) {
  for (const words of [/Data too long/i, /Incorrect string value/i, /Duplicate entry/i, /foreign key/i,
    /Out of range value/i, /cannot be null/i, /trigger says/, new RegExp(server.dbName)]) {
    assert.doesNotMatch(text, words, `${what}: ${text}`);
  }
}

function upload(path, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: XLSX_TYPE }), 'rows.xlsx');
  return admin.postMultipart(path, form);
}

// A form body whose value is raw bytes, as a browser sends a text in another encoding.
function postRawForm(path, body) {
  return admin.request('POST', path, { body, headers: { 'content-type': 'application/x-www-form-urlencoded' } });
}

const long = (n, letter = 'x') => letter.repeat(n);
const status = (res) => [res.status, res.json()];
const text = (res) => [res.status, res.text];
const flashes = (res) => flashesOf(res.text);

describe('texts a column cannot hold', () => {
  test('every writer of a typed name refuses one longer than its column, naming the field', async () => {
    const kit = await addProduct(server, cat, { name: 'Soup kit', type: 'kit' });
    const ingredient = await addProduct(server, cat, { name: 'Salt', ingredient: true });
    const [category] = await server.sql('SELECT id FROM category LIMIT 1');
    const [discount] = [(await server.sql(
      "INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 10, 1, NOW())")).insertId];
    const hubProduct = (fields) => ({ code: 'LONG-1', name: 'Fine', category_id: cat.categoryId,
      supplier_id: cat.supplierId, cost_price: 1, selling_price: 2, ...fields });
    const cases = [
      ['product code', () => admin.postForm('/products-management/product/add', hubProduct({ code: long(51) })), text,
        [500, 'Error adding product: الكود أطول من المسموح: 50 حرفاً على الأكثر']],
      ['product name', () => admin.postForm('/products-management/product/add', hubProduct({ name: long(101, 'ب') })),
        text, [500, 'Error adding product: الاسم أطول من المسموح: 100 حرفاً على الأكثر']],
      ['product unit', () => admin.postForm('/products-management/product/add', hubProduct({ unit: long(21) })), text,
        [500, 'Error adding product: الوحدة أطول من المسموح: 20 حرفاً على الأكثر']],
      ['products page', () => admin.postForm('/products', { code: 'LONG-2', name: long(101), category: cat.categoryId,
        supplier: cat.supplierId, cost_price: 1, selling_price: 2, unit: 'Each' }),
      (res) => [res.status, textById(res.text, 'products-refusal')],
      [400, 'تعذرت إضافة المنتج: الاسم أطول من المسموح: 100 حرفاً على الأكثر']],
      ['ingredient add', () => admin.postForm('/products-management/ingredient/add',
        { code: 'ING-LONG', name: long(101), cost_price: 1, unit: 'kg' }), text,
      [400, 'الاسم أطول من المسموح: 100 حرفاً على الأكثر']],
      ['ingredient edit', () => admin.postForm(`/products-management/ingredient/edit/${ingredient}`,
        { code: 'ING-SALT', name: 'Salt', cost_price: 1, unit: long(21) }), text,
      [500, 'Error updating ingredient: الوحدة أطول من المسموح: 20 حرفاً على الأكثر']],
      ['supplier', () => admin.postForm('/products-management/supplier/add', { name: long(101, '😀') }), status,
        [500, { success: false, message: 'اسم المورد أطول من المسموح: 100 حرفاً على الأكثر' }]],
      ['supplier phone', () => admin.postForm('/products-management/supplier/add', { name: 'Ok', phone: long(21, '1') }),
        status, [500, { success: false, message: 'الهاتف أطول من المسموح: 20 حرفاً على الأكثر' }]],
      ['category', () => admin.postForm('/products-management/category/add', { name: long(51) }), status,
        [500, { success: false, message: 'اسم الفئة أطول من المسموح: 50 حرفاً على الأكثر' }]],
      ['category edit', () => admin.postForm(`/products-management/category/edit/${category.id}`,
        { name: 'Renamed', description: long(201) }), text,
      [500, 'Error updating category: الوصف أطول من المسموح: 200 حرفاً على الأكثر']],
      ['preparation', () => admin.postForm('/products-management/preparation/add',
        { product_id: kit, preparation_method: 'Boil', prep_time: 5, notes: long(32768, "ب") }), status,
      [500, { success: false, message: 'ملاحظات أطول من المسموح' }]],
      ['products import', () => upload('/products-management/import-products', sheet([
        ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Cost Price', 'Selling Price'],
        ['LONG-3', long(101), 'Category main', 'Supplier main', 'Simple Product', 1, 2]])), (res) => res.json(),
      { success: true, message: '0 product imported successfully',
        warnings: ['صف 2: Name is too long: at most 100 characters'] }],
      ['ingredients import', () => upload('/products-management/import-ingredients', sheet([
        ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'],
        ['ING-OK', 'Fine', 'kg', 1, 1, 'Supplier main'], ['ING-LONG', 'Fine', long(21), 1, 1, 'Supplier main']])),
      status, [500, { success: false, message: 'Error importing ingredients: row 3: Unit is too long: at most 20 characters' }]],
      ['user', () => admin.postJson('/users', { username: long(81), password: 'pw' }), status,
        [400, { success: false, error: 'اسم المستخدم أطول من المسموح: 80 حرفاً على الأكثر' }]],
      ['one table', () => admin.postForm('/settings', { add_table: 1, table_number: '12345678901' }), flashes,
        [['error', 'رقم الطاولة أطول من المسموح: 10 حرفاً على الأكثر']]],
      ['a range of tables', () => admin.postForm('/settings', { add_table: 1, table_number: '99999999990-99999999991' }),
        flashes, [['error', 'حدث خطأ أثناء إضافة الطاولات: رقم الطاولة أطول من المسموح: 10 حرفاً على الأكثر']]],
      ['discount add', () => admin.postForm('/settings',
        { add_discount: 1, discount_name: long(51), discount_percentage: 5 }), flashes,
      [['error', 'The discount name is too long: at most 50 characters']]],
      ['discount edit', () => admin.postJson(`/settings/discount/edit/${discount}`, { name: long(51) }), status,
        [400, { error: 'name is too long: at most 50 characters' }]],
      ['contact', () => admin.postJson('/api/email_contacts', { name: long(101), email: 'a@example.com' }), status,
        [400, { error: 'name is too long: at most 100 characters' }]],
      ['contact email', () => admin.postJson('/api/email-contacts', { name: 'A', email: `${long(110)}@example.com` }),
        status, [400, { success: false, error: 'email is too long: at most 120 characters' }]],
      ['contact without name', () => admin.postJson('/api/email_contacts', { name: null, email: 'b@example.com' }),
        status, [400, { error: 'name must not be null' }]],
      ['company name', () => admin.postForm('/update_company_settings', { company_name: long(256) }), status,
        [500, { success: false, error: 'اسم الشركة أطول من المسموح: 255 حرفاً على الأكثر' }]],
      ['mail server', () => admin.postJson('/api/update-email-settings', { smtp_server: long(256) }), status,
        [400, { success: false, error: 'smtp_server is too long: at most 255 characters' }]],
      ['invoice number', () => admin.postJson('/save_purchase', invoiceBody(long(51), cat.supplierId,
        [{ id: ingredient, quantity: 1, price: 1 }])), status,
      [500, { error: 'invoice_number is too long: at most 50 characters' }]],
      ['damaged goods reason', () => admin.postJson('/damaged_products/add',
        { product_id: ingredient, quantity: 0, reason: long(65536) }), status,
      [200, { success: false, error: 'reason is too long' }]],
    ];
    const before = await stored();
    for (const [field, send, seen, expected] of cases) {
      const res = await send();
      assertNoDatabaseText(res.text.slice(0, 20000), field);
      assert.deepEqual(seen(res), expected, field);
    }
    assert.deepEqual(await stored(), before);
  });

  test('a text counts characters as the column does, not bytes', async () => {
    // 100 letters of two bytes each, and 100 of four, fit a 100-character name.
    for (const [code, name] of [['FIT-1', long(100, 'ب')], ['FIT-2', long(100, '😀')]]) {
      const res = await admin.postForm('/products-management/product/add', { code, name, category_id: cat.categoryId,
        supplier_id: cat.supplierId, cost_price: 1, selling_price: 2 });
      assert.equal(res.status, 302, res.text);
      assert.deepEqual(await server.sql('SELECT name FROM product WHERE code = ?', [code]), [{ name }]);
    }
  });

  test('a text that is no UTF-8 is refused, naming the field', async () => {
    const cases = [
      ['supplier', '/products-management/supplier/add', 'name=Caf%E9', status,
        [500, { success: false, message: 'اسم المورد ليس نصاً صالحاً' }]],
      ['category', '/products-management/category/add', 'name=ok&description=%C0%AF', status,
        [500, { success: false, message: 'الوصف ليس نصاً صالحاً' }]],
      ['product', '/products-management/product/add',
        `code=%ED%A0%80&name=x&category_id=${cat.categoryId}&supplier_id=${cat.supplierId}&cost_price=1&selling_price=1`,
        text, [500, 'Error adding product: الكود ليس نصاً صالحاً']],
      ['table', '/settings', 'add_table=1&table_number=%FF', flashes, [['error', 'رقم الطاولة ليس نصاً صالحاً']]],
      ['company', '/update_company_settings', 'branch_name=%F5%80%80%80', status,
        [500, { success: false, error: 'اسم الفرع ليس نصاً صالحاً' }]],
    ];
    const before = await stored();
    for (const [field, path, body, seen, expected] of cases) {
      const res = await postRawForm(path, body);
      assertNoDatabaseText(res.text.slice(0, 20000), field);
      assert.deepEqual(seen(res), expected, field);
    }
    assert.deepEqual(await stored(), before);
  });
});

describe('numbers and references a column cannot hold', () => {
  test('a table number beyond the integer column is refused; the largest one is a table', async () => {
    const tea = await addProduct(server, cat, { name: 'Tea', stock: 10 });
    for (const number of ['2147483648', '99999999999999999999']) {
      const res = await admin.postJson(`/save_cart/${number}`, { cart: [{ product_name: 'Tea', quantity: 1 }] });
      assert.deepEqual(status(res), [400, { error: 'table_number is out of range' }], number);
    }
    assert.deepEqual(await server.sql('SELECT * FROM cart_item'), []);
    assert.equal(await stockOf(server, tea), 10);

    const largest = await admin.postJson('/save_cart/2147483647', { cart: [{ product_name: 'Tea', quantity: 1 }] });
    assert.equal(largest.json().success, true, largest.text);
    assert.deepEqual(await server.sql('SELECT table_number, quantity FROM cart_item'),
      [{ table_number: 2147483647, quantity: 1 }]);
    await server.sql('DELETE FROM cart_item');
  });

  test('a reference to no row is refused, naming the field', async () => {
    const salt = await addProduct(server, cat, { name: 'Pepper', ingredient: true, stock: 4 });
    const kit = await addProduct(server, cat, { name: 'Stew', type: 'kit' });
    const method = (await server.sql(
      "INSERT INTO preparation_methods (product_id, preparation_method, prep_time, created_at) VALUES (?, 'Stir', 3, NOW())",
      [kit])).insertId;
    const product = (fields) => ({ code: 'REF-1', name: 'Ref', category_id: cat.categoryId,
      supplier_id: cat.supplierId, cost_price: 1, selling_price: 2, ...fields });
    const cases = [
      ['purchase supplier', () => admin.postJson('/save_purchase',
        invoiceBody('REF-INV', 999999, [{ id: salt, quantity: 2, price: 1 }])), status,
      [400, { error: 'supplier_id names no supplier: 999999' }]],
      ['product category', () => admin.postForm('/products-management/product/add', product({ category_id: 999999 })),
        text, [500, 'Error adding product: الفئة: لا توجد فئة بالرقم 999999']],
      ['product supplier', () => admin.postForm('/products-management/product/add',
        product({ supplier_id: 99999999999 })), text,
      [500, 'Error adding product: المورد: لا يوجد مورد بالرقم 99999999999']],
      ['recipe ingredient', () => admin.postForm('/products-management/product/add',
        [...Object.entries(product({ product_type: 'kit' })), ['ingredients[]', '999999'], ['quantities[]', '1']]),
      text, [500, 'Error adding product: المكون: لا يوجد منتج بالرقم 999999']],
      ['preparation product', () => admin.postForm(`/products-management/preparation/edit/${method}`,
        { product_id: 999999 }), status, [500, { success: false, message: 'product_id: لا يوجد منتج بالرقم 999999' }]],
    ];
    const before = await stored();
    for (const [field, send, seen, expected] of cases) {
      const res = await send();
      assertNoDatabaseText(res.text, field);
      assert.deepEqual(seen(res), expected, field);
    }
    assert.deepEqual(await stored(), before);
    assert.equal(await stockOf(server, salt), 4);
  });
});

describe('carts of more lines than any order has', () => {
  test('a table save, a counter save and a counter sale of 201 lines are refused unread; 200 lines are taken', async () => {
    const tea = await addProduct(server, cat, { name: 'Bound tea', price: 1, stock: 1000 });
    const teaLine = { product_id: tea, product_name: 'Bound tea', quantity: 1, price: 1 };
    // Read first, an unknown product would be the answer.
    const ghost = { product_id: 999999, product_name: 'Ghost', quantity: 1, price: 1 };
    const cart = (n, first) => [first, ...Array(n - 1).fill(teaLine)];
    const receipts = async () => (await server.sql('SELECT COUNT(*) AS n FROM receipt'))[0].n;
    const cases = [
      // [route, body of a cart, stock a 200-line post takes]
      ['/save_cart/61', (lines) => ({ cart: lines }), 200],
      ['/save_cart_american', (lines) => ({ cart: lines }), 0],
      ['/checkout_american', (lines) => ({ cart: lines, subtotal: lines.length, discount_amount: 0, final_total: lines.length }), 200],
    ];
    for (const [path, body, takes] of cases) {
      const before = [await stored(), await receipts()];
      const refused = await admin.postJson(path, body(cart(201, ghost)));
      assert.deepEqual(status(refused), [400, { error: 'Invalid cart data' }], path);
      assert.deepEqual([await stored(), await receipts()], before, path);

      const stock = await stockOf(server, tea);
      const taken = await admin.postJson(path, body(cart(200, teaLine)));
      assert.equal(taken.status, 200, `${path}: ${taken.text}`);
      assert.equal(stock - await stockOf(server, tea), takes, path);
    }
    // The 200 lines of one product are one line of 200.
    assert.deepEqual(await server.sql('SELECT product_id, quantity FROM cart_item WHERE table_number = 61'),
      [{ product_id: tea, quantity: 200 }]);
  });
});

describe('carts of the wrong shape', () => {
  test('a body, cart or line the selling pages never post is refused in the route\'s words, nothing stored', async () => {
    const tea = await addProduct(server, cat, { name: 'Shape tea', price: 1, stock: 50 });
    // A line every route takes: the saves read its name and quantity, the sale all four.
    const line = { product_id: tea, product_name: 'Shape tea', quantity: 1, price: 1 };
    const without = (key) => Object.fromEntries(Object.entries(line).filter(([k]) => k !== key));
    // Read first, an unknown product would be the answer.
    const ghost = { product_id: 999999, product_name: 'Ghost', quantity: 1, price: 1 };
    const money = { subtotal: 1, discount_amount: 0, final_total: 1 };
    const INVALID = 'Invalid cart data';
    const routes = [['/save_cart/62', (cart) => ({ cart })], ['/save_cart_american', (cart) => ({ cart })],
      ['/checkout_american', (cart) => ({ cart, ...money })]];
    const carts = [
      ['a number', 5], ['a text', 'Shape tea'], ['a line not in a list', line], ['a line that is a number', [5]],
      ['a line that is null', [null]], ['a line that is a list', [[line]]], ['a good line, then a text', [line, 'tea']],
      ['a line without product_name', [without('product_name')]], ['a line without quantity', [without('quantity')]],
      ['an unknown product, then a line without quantity', [ghost, without('quantity')]],
      ['a product_name that is null', [{ ...line, product_name: null }]],
      ['a product_name that is an object', [{ ...line, product_name: { name: 'Shape tea' } }]],
    ];
    const cases = [
      ...routes.flatMap(([path, body]) => [
        ...carts.map(([what, cart]) => [`cart ${what}`, path, body(cart), INVALID]),
        ...[[line], 'Shape tea', 5].map((whole) => [`a body ${JSON.stringify(whole)}`, path, whole, INVALID]),
      ]),
      ['cart null', '/save_cart/62', { cart: null }, INVALID],
      ['cart null', '/save_cart_american', { cart: null }, INVALID],
      ['cart null stays an empty cart', '/checkout_american', { cart: null, ...money }, 'Cart is empty'],
      ...['product_id', 'price'].map((key) => [`a line without ${key}`, '/checkout_american',
        { cart: [without(key)], ...money }, INVALID]),
      ['a product_id in text', '/checkout_american', { cart: [{ ...line, product_id: String(tea) }], ...money }, INVALID],
      ['a price in text', '/checkout_american', { cart: [{ ...line, price: '1' }], ...money }, INVALID],
    ];
    const receipts = async () => (await server.sql('SELECT COUNT(*) AS n FROM receipt'))[0].n;
    const before = [await stored(), await receipts()];
    const wrong = [];
    for (const [what, path, body, error] of cases) {
      const res = await admin.postJson(path, body);
      if (res.status !== 400 || res.text.trimEnd() !== JSON.stringify({ error })) wrong.push(`${path}: ${what}: ${res.status} ${res.text}`);
    }
    assert.deepEqual(wrong, []);
    assert.deepEqual([await stored(), await receipts()], before);
    assert.equal(await stockOf(server, tea), 50);
  });
});

describe('what the database still refuses', () => {
  test('answers carry the generic message, never the database text; the console keeps it', async () => {
    const tea = await addProduct(server, cat, { name: 'Green tea', stock: 10 });
    const [discount] = [(await server.sql(
      "INSERT INTO discount (name, percentage, active, created_at) VALUES ('Happy', 10, 1, NOW())")).insertId];
    // A refusal worded as the database words its own, naming itself and a table.
    const refusal = `Data too long for column 'name' at row 1 in \`${server.dbName}\`.\`supplier\`: trigger says no`;
    const refuse = async (table, when = 'INSERT') => server.sql(
      `CREATE TRIGGER refuse_${when.toLowerCase()}_${table.replace(/`/g, '')} BEFORE ${when} ON ${table} FOR EACH ROW
       SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '${refusal.replace(/'/g, "''")}'`);
    for (const table of ['supplier', 'category', 'product', 'email_contact', '`user`', 'purchase', 'cart_item',
      'damaged_product']) await refuse(table);
    for (const table of ['discount', 'company_settings']) await refuse(table, 'UPDATE');

    const cases = [
      ['supplier', () => admin.postForm('/products-management/supplier/add', { name: 'Acme' }), status,
        [500, { success: false, message: GENERIC }]],
      ['category', () => admin.postForm('/products-management/category/add', { name: 'Soups' }), status,
        [500, { success: false, message: GENERIC }]],
      ['product', () => admin.postForm('/products-management/product/add', { code: 'TRIG-1', name: 'T',
        category_id: cat.categoryId, supplier_id: cat.supplierId, cost_price: 1, selling_price: 2 }), text,
      [500, `Error adding product: ${GENERIC}`]],
      ['products import', () => upload('/products-management/import-products', sheet([
        ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Cost Price', 'Selling Price'],
        ['TRIG-2', 'T', 'Category main', 'Supplier main', 'Simple Product', 1, 2]])), (res) => res.json(),
      { success: true, message: '0 product imported successfully', warnings: [`صف 2: ${GENERIC}`] }],
      ['ingredients import', () => upload('/products-management/import-ingredients', sheet([
        ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier'], ['TRIG-3', 'T', 'kg', 1, 1, 'Supplier main']])),
      status, [500, { success: false, message: `Error importing ingredients: ${GENERIC}` }]],
      ['contact', () => admin.postJson('/api/email_contacts', { name: 'A', email: 'a@example.com' }), status,
        [400, { error: GENERIC }]],
      ['user', () => admin.postJson('/users', { username: 'newcomer', password: 'pw' }), status,
        [500, { success: false, error: GENERIC }]],
      ['purchase', () => admin.postJson('/save_purchase', invoiceBody('TRIG-INV', cat.supplierId,
        [{ id: tea, quantity: 1, price: 1 }])), status, [500, { error: GENERIC }]],
      ['cart', () => admin.postJson('/save_cart/5', { cart: [{ product_name: 'Green tea', quantity: 1 }] }), status,
        [500, { error: GENERIC }]],
      ['damaged goods', () => admin.postJson('/damaged_products/add', { product_id: tea, quantity: 1, reason: 'x' }),
        status, [200, { success: false, error: GENERIC }]],
      ['discount', () => admin.postJson(`/settings/discount/edit/${discount}`, { percentage: 20 }), status,
        [500, { error: GENERIC }]],
      ['company', () => admin.postForm('/update_company_settings', { company_name: 'New name' }), status,
        [500, { success: false, error: GENERIC }]],
      ['mail settings', () => admin.postJson('/api/update-email-settings', { smtp_server: '' }), status,
        [400, { success: false, error: GENERIC }]],
    ];
    for (const [what, send, seen, expected] of cases) {
      const res = await send();
      assertNoDatabaseText(res.text, what);
      assert.deepEqual(seen(res), expected, what);
    }
    assert.equal(await stockOf(server, tea), 10);
    // The console line of a route that prints one keeps the detail.
    assert.ok(server.output().some((line) => line.startsWith(`Error saving purchase: ${refusal}`)),
    'console keeps the database text');
  });
});
