// Every write route refuses a body it cannot use with 400 and a message naming
// what is wrong, and stores nothing: a JSON route a body that is not JSON, not
// an object, or whose members have the wrong type; a form route a JSON body or
// a missing field. The routes run signed in with every flag, against fixtures
// on which a right body would be taken, so only the body is at fault.
//
// To add a route: one entry in jsonRoutes or formRoutes below. A JSON route
// meets every body of WRONG_JSON (its `answers` name the refusals its own rules
// give instead of the default) and its own `members`; a form route a JSON
// body and its `missing` fields.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, addTables, grantFlags, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';

const FLAGS = ['can_view_reports', 'can_manage_inventory', 'can_access_tables_section', 'can_manage_users',
  'can_manage_buttons', 'can_manage_products', 'can_manage_products_add_edit', 'can_manage_categories',
  'can_manage_suppliers', 'can_view_purchase_history', 'can_view_purchase_edit', 'can_manage_settings',
  'can_cancel_orders', 'can_apply_discounts', 'can_manage_tables', 'can_view_kitchen_orders'];
const TABLES = ['cart_save', 'counter_sale', 'supplier', 'category', 'product', 'product_ingredient', 'preparation_methods',
  'company_settings', 'email_contact', 'purchase', 'purchase_item', 'receipt_counter', '`table`', 'cart_item',
  'discount', 'receipt', 'receipt_item', 'receipt_return', 'inventory_count', 'inventory', 'damaged_product', '`user`',
  'user_permission', 'table_revision'];

const NOT_JSON = /^The request body is not valid JSON$/;
const NOT_OBJECT = /^The request body is not a JSON object$/;
const NOT_SENT_AS_JSON = /^The request body must be sent as application\/json$/;
const NOT_FORM = /The request body must be a form, not JSON$/;
const INVALID_CART = /^Invalid cart data$/;

// [case, body text, Content-Type, the refusal unless the route's `answers` say otherwise]
const WRONG_JSON = [
  ['not JSON', '{"cart": [', 'application/json', NOT_JSON],
  ['NaN', 'NaN', 'application/json', NOT_JSON],
  ['a member holding NaN', '{"quantity": NaN}', 'application/json', NOT_JSON],
  ['a bare number', '5', 'application/json', NOT_OBJECT],
  ['a text', '"text"', 'application/json', NOT_OBJECT],
  ['true', 'true', 'application/json', NOT_OBJECT],
  ['null', 'null', 'application/json', NOT_OBJECT],
  ['an array', '[1, 2]', 'application/json', NOT_OBJECT],
  ['JSON sent as text', '{"a": 1}', 'text/plain', NOT_SENT_AS_JSON],
];

let server;
let boss;
const fx = {};

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', FLAGS);
  boss = await signedIn(client, server);
  await boss.get('/settings');  // the company row, made on first need
  const cat = await seedCatalogue(server);
  Object.assign(fx, cat);
  fx.tea = await addProduct(server, cat, { name: 'Tea', price: 10, stock: 50 });
  fx.kit = await addProduct(server, cat, { name: 'Soup', type: 'kit', stock: 5 });
  fx.salt = await addProduct(server, cat, { name: 'Salt', ingredient: true, stock: 9 });
  await addTables(server, [7]);
  await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (7, ?, 3, 10)', [fx.tea]);
  const receipt = await addReceipt(server, { items: [{ name: 'Tea', quantity: 3, price: 10 }] });
  fx.orderCode = receipt.orderCode;
  [{ id: fx.receiptItem }] = await server.sql('SELECT id FROM receipt_item WHERE receipt_id = ?', [receipt.id]);
  await insertPurchase(server, 'INV-1', { supplierId: cat.supplierId, items: [{ name: 'Tea', quantity: 2, price: 1 }] });
  [{ id: fx.purchaseItem }] = await server.sql('SELECT id FROM purchase_item');
  fx.discount = (await server.sql(
    "INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 10, 1, NOW())")).insertId;
  fx.preparation = (await server.sql(
    "INSERT INTO preparation_methods (product_id, preparation_method, prep_time) VALUES (?, 'Boil', 5)", [fx.kit])).insertId;
  const made = await boss.postJson('/users', { username: 'target', password: 'pw', permissions: { can_view_reports: true } });
  assert.equal(made.status, 200, made.text);
});
after(() => server?.stop());

// One checksum a table, over every table: any stored change shows.
async function stored() {
  return server.sql(`CHECKSUM TABLE ${TABLES.join(', ')}`);
}

// What an answer says: a JSON answer's `error` or `message`, else its text.
function said(res) {
  try {
    const body = res.json();
    return body.error ?? body.message ?? res.text;
  } catch {
    return res.text;
  }
}

async function assertRefused(res, refusal, what) {
  assert.equal(res.status, 400, `${what}: ${res.status} ${res.text.slice(0, 300)}`);
  assert.match(said(res), refusal, what);
}

const line = () => ({ product_id: fx.tea, product_name: 'Tea', quantity: 1, price: 10 });

// [name, path, { answers: {case: refusal}, takes: [case], members: [[case, body, refusal]] }]; `takes`
// names the cases of WRONG_JSON that the route's own rules take as a right body.
const jsonRoutes = () => [
  ['a table checkout', '/checkout/7', {
    takes: ['null'], // nothing posted: no discount
    members: [
      ['a discount that is null', { discount_percent: null }, /^discount_percent must be a number or a number in text, not null$/],
      ['a discount in words', { discount_percent: 'ten' }, /^discount_percent is not a number: "ten"$/],
      ['a revision in text', { revision: '3' }, /^revision must be a whole number$/],
      ['a revision that is a fraction', { revision: 2.5 }, /^revision must be a whole number$/],
    ],
  }],
  ['the counter save', '/save_cart_american', {
    answers: { 'a bare number': INVALID_CART, 'a text': INVALID_CART, true: INVALID_CART, null: INVALID_CART,
      'an array': INVALID_CART, 'JSON sent as text': INVALID_CART },
    members: [['a cart that is text', { cart: 'Tea' }, INVALID_CART],
      ['a quantity in text', { cart: [{ product_name: 'Tea', quantity: 'one' }] }, INVALID_CART]],
  }],
  ['the counter sale', '/checkout_american', {
    answers: { 'a bare number': INVALID_CART, 'a text': INVALID_CART, true: INVALID_CART, null: /^Cart is empty$/,
      'an array': INVALID_CART, 'JSON sent as text': /^Cart is empty$/ },
    members: [
      ['a subtotal in text', { cart: [line()], subtotal: 'ten', discount_amount: 0, final_total: 10 },
        /^'subtotal' must be a number$/],
      ['no final total', { cart: [line()], subtotal: 10, discount_amount: 0 }, /^'final_total' is missing$/],
      ['a discount that is a list', { cart: [line()], subtotal: 10, discount_amount: [], final_total: 10 },
        /^'discount_amount' must be a number$/],
      ['a line that is text', { cart: ['Tea'], subtotal: 10, discount_amount: 0, final_total: 10 }, INVALID_CART],
      ['a sale_id that is a number', { cart: [line()], subtotal: 10, discount_amount: 0, final_total: 10, sale_id: 12345678 },
        INVALID_CART],
    ],
  }],
  ['the table save', '/save_cart/7', {
    answers: Object.fromEntries(WRONG_JSON.map(([name]) => [name, INVALID_CART])),
    members: [['a save_id that is a number', { cart: [{ product_name: 'Tea', quantity: 1 }], save_id: 12345678 },
      INVALID_CART]],
  }],
  ['a saved line\'s removal', '/delete_saved_product', {
    answers: { null: /^Missing required data$/ },
    members: [
      ['a product id that is a list', { table_number: 7, product_id: [fx.tea], quantity: 1, manager_password: 'x' },
        /^'product_id' must be a number$/],
      ['a table number that is an object', { table_number: { n: 7 }, product_id: fx.tea, quantity: 1, manager_password: 'x' },
        /^'table_number' must be a number$/],
      ['a password that is a number', { table_number: 7, product_id: fx.tea, quantity: 1, manager_password: 1234 },
        /^'manager_password' must be a text$/],
      ['a manager name that is a list', { table_number: 7, product_id: fx.tea, quantity: 1, manager_password: 'x',
        manager_username: ['admin'] }, /^'manager_username' must be a text$/],
    ],
  }],
  ['a new user', '/users', {
    members: [
      ['a name that is a number', { username: 5, password: 'pw' }, /^'username' must be a text$/],
      ['a password that is a list', { username: 'newbie', password: ['pw'] }, /^'password' must be a text$/],
      ['flags that are null', { username: 'newbie', password: 'pw', permissions: null }, /^'permissions' must be an object$/],
      ['flags that are a list', { username: 'newbie', password: 'pw', permissions: ['can_view_reports'] },
        /^'permissions' must be an object$/],
      ['a flag that is text', { username: 'newbie', password: 'pw', permissions: { can_view_reports: 'true' } },
        /^'can_view_reports' must be true or false$/],
    ],
  }],
  ['a user\'s edit', '/users/edit/target', {
    members: [
      ['a password that is a number', { password: 5 }, /^'password' must be a text$/],
      ['flags that are text', { permissions: 'all' }, /^'permissions' must be an object$/],
      ['a flag that is a number', { permissions: { can_view_reports: 1 } }, /^'can_view_reports' must be true or false$/],
    ],
  }],
  ['a contact (hyphenated)', '/api/email-contacts', {
    members: [['a name that is a number', { name: 5, email: 'a@example.com' }, /^'name' must be a text$/],
      ['no address', { name: 'A' }, /^'email' is missing$/]],
  }],
  ['a contact (underscored)', '/api/email_contacts', {
    members: [['an address that is a list', { name: 'A', email: ['a@example.com'] }, /^'email' must be a text$/],
      ['no name', { email: 'a@example.com' }, /^'name' is missing$/]],
  }],
  ['the mail settings', '/api/update-email-settings', {
    members: [['a server that is a number', { smtp_server: 5 }, /^smtp_server must be a text$/],
      ['a port that is a list', { smtp_port: [587] }, /^smtp_port must be a whole number$/]],
  }],
  ['an invoice by mail', '/send_purchase_invoice_email/INV-1', {
    answers: { null: /^'email_to' is missing$/ },
    members: [['no subject', { email_to: 'a@example.com', message: 'Hi' }, /^'subject' is missing$/],
      ['an address that is a list', { email_to: ['a@example.com'], subject: 'S', message: 'Hi' }, /^email_to must be a text$/]],
  }],
  ['a return', () => `/api/return_receipt_item/${fx.orderCode}/${fx.receiptItem}`, {
    members: [['a quantity that is a list', { new_quantity: [1] }, /^new_quantity must be a whole number, got array$/],
      ['a quantity with a fraction in text', { new_quantity: '1.5' }, /^new_quantity is no whole number$/]],
  }],
  ['a purchase', '/save_purchase', {
    members: [
      ['products that are text', { invoice_number: 'NEW-1', supplier_id: fx.supplierId, subtotal: 0, tax: 0, total: 0,
        products: 'Tea' }, /^products must be a list$/],
      ['a quantity in words', { invoice_number: 'NEW-1', supplier_id: fx.supplierId, subtotal: 2, tax: 0, total: 2,
        products: [{ id: fx.tea, quantity: 'two', price: 1 }] }, /^quantity must be a number$/],
      ['a price that is null', { invoice_number: 'NEW-1', supplier_id: fx.supplierId, subtotal: 2, tax: 0, total: 2,
        products: [{ id: fx.tea, quantity: 2, price: null }] }, /^price must be a number$/],
      ['a supplier that is a list', { invoice_number: 'NEW-1', supplier_id: [1], subtotal: 0, tax: 0, total: 0,
        products: [] }, /^supplier_id must be a number$/],
      ['no lines at all', { invoice_number: 'NEW-1', supplier_id: fx.supplierId, subtotal: 0, tax: 0, total: 0 },
        /^'products' is missing$/],
    ],
  }],
  ['a purchase\'s edit', '/api/update_purchase', {
    answers: { 'a text': /^بيانات غير صالحة$/, null: /^بيانات غير صالحة$/, 'an array': /^بيانات غير صالحة$/,
      'JSON sent as text': /^بيانات غير صالحة$/ },
    members: [
      ['an invoice number that is a list', { invoice_number: ['INV-1'] }, /^invoice_number must be a text$/],
      ['changes that are text', { invoice_number: 'INV-1', updated_items: 'all' }, /^updated_items must be a list$/],
      ['a change that is a number', { invoice_number: 'INV-1', updated_items: [5] }, /^each entry must be an object$/],
      ['a new quantity in text', { invoice_number: 'INV-1',
        updated_items: [{ id: fx.purchaseItem, originalQuantity: 2, newQuantity: '5' }] }, /^newQuantity must be a number$/],
    ],
  }],
  ['a discount\'s edit', () => `/settings/discount/edit/${fx.discount}`, {
    answers: { null: /^No data provided$/ },
    members: [
      ['a name that is a number', { name: 5 }, /^'name' must be a text$/],
      ['a name that is true', { name: true }, /^'name' must be a text$/],
      ['a name that is null', { name: null }, /^'name' must be a text$/],
      ['a percentage that is true', { percentage: true }, /^Percentage must be a number$/],
      ['a percentage that is null', { percentage: null }, /^Percentage must be a number$/],
      ['a percentage that is a list', { percentage: [5] }, /^Percentage must be a number$/],
    ],
  }],
  ['a stock count', '/inventory/save-count/', {
    members: [
      ['counts that are text', { counts: 'all' }, /^'counts' must be a list$/],
      ['an entry that is a number', { counts: [5] }, /^A count entry is not an object$/],
      ['an entry without its figure', { counts: [{ product_id: fx.tea }] }, /^A count entry has no actual_count$/],
      ['a figure in words', { counts: [{ product_id: fx.tea, actual_count: 'five' }] }, /^Invalid count$/],
      ['a product id that is a list', { counts: [{ product_id: [fx.tea], actual_count: 5 }] },
        /^'product_id' must be a number$/],
    ],
  }],
  ['damaged goods', '/damaged_products/add', {
    members: [
      ['a quantity in text', { product_id: fx.tea, quantity: '1', reason: 'Broken' }, /^'quantity' must be a number$/],
      ['a reason that is a number', { product_id: fx.tea, quantity: 1, reason: 5 }, /^'reason' must be a text$/],
      ['a product id that is an object', { product_id: {}, quantity: 1, reason: 'Broken' }, /^'product_id' must be a number$/],
      ['no quantity', { product_id: fx.tea, reason: 'Broken' }, /^'quantity' is missing$/],
    ],
  }],
];

// [name, path, a form the route takes (its JSON is refused), [[missing field, refusal]]]
const formRoutes = () => [
  ['a supplier', '/products-management/supplier/add', { name: 'S', phone: '1' },
    [['name', /^missing form field 'name'$/]]],
  ['a category', '/products-management/category/add', { name: 'C', description: 'd' },
    [['name', /^missing form field 'name'$/]]],
  ['a category\'s edit', () => `/products-management/category/edit/${fx.categoryId}`, { name: 'C', description: 'd' },
    [['name', /اسم الفئة: حقل مطلوب$/], ['description', /الوصف: حقل مطلوب$/]]],
  ['an ingredient', '/products-management/ingredient/add', { code: 'I-1', name: 'Pepper', cost_price: 1, unit: 'kg' },
    [['unit', /^Missing required fields$/]]],
  ['an ingredient\'s edit', () => `/products-management/ingredient/edit/${fx.salt}`,
    { code: 'I-2', name: 'Salt', cost_price: 1, unit: 'kg' }, [['unit', /الوحدة: حقل مطلوب$/]]],
  ['a product', '/products-management/product/add', { code: 'P-1', name: 'Cake', category_id: fx.categoryId,
    supplier_id: fx.supplierId, cost_price: 1, selling_price: 2 },
  [['category_id', /missing form field 'category_id'$/], ['code', /الكود: حقل مطلوب$/]]],
  ['a product\'s prices', () => `/products-management/product/update/${fx.tea}`, { cost_price: 1, selling_price: 2 },
    [['selling_price', /سعر البيع: حقل مطلوب$/]]],
  ['a preparation', '/products-management/preparation/add', { product_id: fx.kit, preparation_method: 'Boil', prep_time: 5 },
    [['prep_time', /^جميع الحقول المطلوبة مطلوبة$/]]],
  ['a preparation\'s edit', () => `/products-management/preparation/edit/${fx.preparation}`, { prep_time: 9 }, []],
  ['the products page', '/products', { code: 'P-2', name: 'Pie', category: fx.categoryId, supplier: fx.supplierId,
    cost_price: 1, selling_price: 2, unit: 'Each' }, [['name', /الاسم: حقل مطلوب/]]],
  ['the settings page', '/settings', { add_table: 1, table_number: '12' }, []],
  ['the company details', '/update_company_settings', { company_name: 'Other' }, []],
  ['the products import', '/products-management/import-products', {}, []],
  ['the ingredients import', '/products-management/import-ingredients', {}, []],
  ['the preparations import', '/products-management/preparation/import', {}, []],
  ['the stock count import', '/inventory/import-count/', {}, []],
];

const pathOf = (path) => (typeof path === 'function' ? path() : path);

describe('a JSON route refuses what it cannot use, with 400 naming it, and stores nothing', () => {
  // The paths and bodies name fixtures made in before(): each test builds its route's cases.
  for (const [name] of jsonRoutes()) {
    test(name, async () => {
      const [, path, { answers = {}, takes = [], members = [] }] = jsonRoutes().find(([n]) => n === name);
      const before = await stored();
      for (const [kase, body, type, refusal] of WRONG_JSON.filter(([kase]) => !takes.includes(kase))) {
        const res = await boss.request('POST', pathOf(path), { body, headers: { 'content-type': type } });
        await assertRefused(res, answers[kase] ?? refusal, `${name}, ${kase}`);
      }
      for (const [kase, body, refusal] of members) {
        await assertRefused(await boss.postJson(pathOf(path), body), refusal, `${name}, ${kase}`);
      }
      assert.deepEqual(await stored(), before, `${name}: nothing stored`);
    });
  }
});

describe('a form route refuses a JSON body and a missing field, with 400 naming it, and stores nothing', () => {
  for (const [name] of formRoutes()) {
    test(name, async () => {
      const [, path, form, missing] = formRoutes().find(([n]) => n === name);
      const before = await stored();
      await assertRefused(await boss.postJson(pathOf(path), form), NOT_FORM, `${name}, a JSON body`);
      for (const [field, refusal] of missing) {
        const { [field]: _, ...rest } = form;
        await assertRefused(await boss.postForm(pathOf(path), rest), refusal, `${name}, without ${field}`);
      }
      assert.deepEqual(await stored(), before, `${name}: nothing stored`);
    });
  }
});
