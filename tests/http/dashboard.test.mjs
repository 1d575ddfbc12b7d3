// The dashboard: the landing chain, the day's and the year's figures, the best
// sellers (page and JSON), today's cancelled lines and the month's top seller.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

const DASHBOARD = '/Qormel/Dashboard/dashboard';
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

const pad = (n) => String(n).padStart(2, '0');
/** A stored date-time text of the local calendar day `d` (a Date) at `time`. */
const at = (d, time = '12:00:00') => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
const now = new Date();
const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
const year = now.getFullYear();

function unescapeHtml(text) {
  return text.replace(/&(quot|#39|#x27|lt|gt|amp);/g, (_, e) =>
    ({ quot: '"', '#39': "'", '#x27': "'", lt: '<', gt: '>', amp: '&' })[e]);
}

/** The dashboard as the admin sees it: its figures, listed lines, categories and shown texts. */
async function dashboard(c) {
  const res = await c.get(DASHBOARD);
  assert.equal(res.status, 200, res.text.slice(0, 300));
  const html = res.text;
  const blob = html.match(/id="dashboard" data-figures="([^"]*)"/);
  assert.ok(blob, 'the page carries its figures');
  const shown = (id) => unescapeHtml(html.match(new RegExp(`id="${id}">([^<]*)<`))?.[1] ?? '');
  return {
    html,
    figures: JSON.parse(unescapeHtml(blob[1])),
    cancelledIds: [...html.matchAll(/<tr data-item-id="(\d+)">/g)].map((m) => Number(m[1])),
    categories: [...html.matchAll(/<option value="(\d+)">([^<]*)<\/option>/g)].map((m) => unescapeHtml(m[2])),
    shown,
  };
}

let server;
let admin;
let adminId;
let supplierId;
let seq = 0;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  ({ supplierId } = await seedCatalogue(server, 'base'));
});
after(() => server?.stop());

async function clearSales() {
  for (const table of ['receipt_item', 'receipt', 'purchase_item', 'purchase', 'cart_item', 'product_ingredient',
    'product']) {
    await server.sql(`DELETE FROM \`${table}\``);
  }
  await server.sql('DELETE FROM category');
}

async function addReceipt({ total = 0, cancelled = 0, status = 'completed', createdAt = at(today), userId = adminId }) {
  const res = await server.sql(
    `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount,
       created_at, statust, service_type) VALUES (?, 1, ?, ?, 0, ?, ?, ?, ?, 'active', 'table')`,
    [`T${++seq}`, userId, total, total, status, cancelled, createdAt]);
  return res.insertId;
}

async function addLine(receiptId, name, quantity, { status = 'completed', cancelledAt = null, price = 10 } = {}) {
  const res = await server.sql(
    'INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status, cancelled_at) VALUES (?, ?, ?, ?, ?, ?)',
    [receiptId, name, quantity, price, status, cancelledAt]);
  return res.insertId;
}

async function addPurchase({ total, status = 'completed', date = at(today) }) {
  await server.sql(
    `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status, created_at)
     VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, NOW())`,
    [`INV${++seq}`, supplierId, adminId, date, total, total, status]);
}

async function addCategory(name) {
  return (await server.sql('INSERT INTO category (name, created_at) VALUES (?, NOW())', [name])).insertId;
}

describe('landing chain', () => {
  test('a user without the report flag is sent by his first flag in the chain, or refused', async () => {
    const cases = [
      [['can_access_tables_section', 'can_manage_users'], '/POS/pos'],
      [['can_manage_users'], '/users'],
      [['can_manage_inventory', 'can_access_tables_section'], '/products'],
      [['can_manage_buttons'], '/POS/pos'],
      [['can_manage_tables'], '/POS/pos'],
      [['can_cancel_orders'], '/POS/pos'],
      [['can_manage_suppliers', 'can_manage_tables'], '/products-management'],
      [['can_manage_products_add_edit'], 403],
      [[], 403],
      [['can_view_reports', 'can_manage_inventory', 'can_access_tables_section'], 200],
    ];
    for (const [i, [flags, expected]] of cases.entries()) {
      const c = await userWithFlags(client, server, admin, `landing${i}`, flags);
      const res = await c.get(DASHBOARD);
      if (expected === 200) {
        assert.equal(res.status, 200, flags.join());
      } else if (expected === 403) {
        assert.equal(res.status, 403, flags.join());
        assert.equal(res.text, 'Access denied');
      } else {
        assert.equal(res.status, 302, flags.join());
        assert.equal(res.location, expected, flags.join());
      }
    }
  });
});

describe('dashboard figures', () => {
  beforeEach(clearSales);

  test('an empty database renders zeros, twelve-entry lists and nothing listed', async () => {
    const { figures, cancelledIds, categories, shown, html } = await dashboard(admin);
    assert.deepEqual(
      [figures.total_sales, figures.total_purchases, figures.total_cancelled_amount, figures.inventory_value],
      [0, 0, 0, 0]);
    assert.deepEqual(figures.months, MONTHS);
    const zeros = Array(12).fill(0);
    assert.deepEqual([figures.monthly_sales, figures.monthly_purchases, figures.monthly_profits], [zeros, zeros, zeros]);
    assert.deepEqual([figures.top_products_labels, figures.top_products_data], [[], []]);
    assert.deepEqual(cancelledIds, []);
    assert.ok(html.includes('id="no-cancelled-items"'));
    assert.deepEqual(categories, []);
    assert.deepEqual(figures.top_performer, { name: 'Sales Zero', sales: 0, month: MONTHS[now.getMonth()] });
    assert.equal(shown('total-sales'), '0.00');
    assert.equal(shown('top-performer-name'), 'Sales Zero');
  });

  test("today's net sales, purchases, amounts taken back and the stock value", async () => {
    await addReceipt({ total: 100, cancelled: 30, status: 'partially_cancelled' }); // 70 sold, 30 back
    await addReceipt({ total: 50, cancelled: 50, status: 'cancelled' }); // only its 50 back
    await addReceipt({ total: 20, cancelled: null }); // a missing amount took nothing back
    await addReceipt({ total: 999, cancelled: 9, createdAt: at(yesterday, '23:59:59') });
    await addReceipt({ total: 1.5, createdAt: at(today, '00:00:00') });
    await addPurchase({ total: 40, status: 'partially_modified' });
    await addPurchase({ total: 10 });
    await addPurchase({ total: 500, status: 'cancelled' });
    await addPurchase({ total: 7, date: at(yesterday) });

    const cat = { supplierId, categoryId: await addCategory('Drinks') };
    await addProduct(server, cat, { name: 'Cola', stock: 3 }); // cost 1 in the fixture
    const flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
    await server.sql('UPDATE product SET cost_price = 2.25 WHERE id = ?', [flour]);
    const unknown = await addProduct(server, cat, { name: 'Unknown stock' });
    await server.sql('UPDATE product SET stock_quantity = NULL WHERE id = ?', [unknown]);

    const { figures, shown } = await dashboard(admin);
    assert.equal(figures.total_sales, 91.5);
    assert.equal(figures.total_cancelled_amount, 80);
    assert.equal(figures.total_purchases, 50);
    assert.equal(figures.inventory_value, 25.5);
    assert.equal(shown('total-sales'), '91.50');
    assert.equal(shown('total-cancelled-amount'), '80.00');
  });

  test('the monthly lists cover the current year only, January first; profit is sales less purchases', async () => {
    await addReceipt({ total: 100, cancelled: 10, createdAt: `${year}-01-01 00:00:00` });
    await addReceipt({ total: 1000, cancelled: 0, status: 'cancelled', createdAt: `${year}-01-15 10:00:00` });
    await addReceipt({ total: 5, createdAt: `${year}-12-31 23:59:59` });
    await addReceipt({ total: 77, createdAt: `${year - 1}-01-15 10:00:00` });
    await addReceipt({ total: 88, createdAt: `${year + 1}-01-01 00:00:00` });
    await addPurchase({ total: 40, date: `${year}-03-10 09:00:00` });
    await addPurchase({ total: 15.5, status: 'partially_modified', date: `${year}-12-01 09:00:00` });
    await addPurchase({ total: 300, status: 'cancelled', date: `${year}-03-11 09:00:00` });
    await addPurchase({ total: 9, date: `${year - 1}-03-10 09:00:00` });

    const { figures } = await dashboard(admin);
    const months = (entries) => Array.from({ length: 12 }, (_, i) => entries[i + 1] ?? 0);
    assert.deepEqual(figures.monthly_sales, months({ 1: 90, 12: 5 }));
    assert.deepEqual(figures.monthly_purchases, months({ 3: 40, 12: 15.5 }));
    assert.deepEqual(figures.monthly_profits, months({ 1: 90, 3: -40, 12: -10.5 }));
  });

  test('best sellers: by stored name, without cancelled lines or receipts on the page, with cancelled lines as JSON', async () => {
    const sold = await addReceipt({ total: 1 });
    await addLine(sold, 'Tea', 5);
    await addLine(sold, 'Coffee', 3, { status: 'cancelled', cancelledAt: at(yesterday) });
    await addLine(sold, 'Black Tea', 2); // the same product under its former name
    await addLine(sold, 'Juice', 1, { status: 'modified' });
    const partly = await addReceipt({ total: 1, status: 'partially_cancelled' });
    await addLine(partly, 'Coffee', 1);
    await addLine(partly, 'Juice', 2);
    const voided = await addReceipt({ total: 1, status: 'cancelled' });
    await addLine(voided, 'Tea', 100);
    await addLine(voided, 'Cake', 50);

    const { figures } = await dashboard(admin);
    assert.deepEqual(figures.top_products_labels, ['Tea', 'Juice', 'Black Tea', 'Coffee']);
    assert.deepEqual(figures.top_products_data, [5, 3, 2, 1]);

    const res = await admin.get('/get_top_products');
    assert.equal(res.status, 200);
    assert.equal(res.text.trim(), '{"labels":["Tea","Coffee","Juice","Black Tea"],"data":[5.0,4.0,3.0,2.0]}');
  });

  test('best sellers keep the ten largest quantities, largest first', async () => {
    const r = await addReceipt({ total: 1 });
    for (let q = 1; q <= 12; q++) await addLine(r, `Dish ${q}`, q);
    const expected = Array.from({ length: 10 }, (_, i) => 12 - i);
    const { figures } = await dashboard(admin);
    assert.deepEqual(figures.top_products_labels, expected.map((q) => `Dish ${q}`));
    assert.deepEqual(figures.top_products_data, expected);
    assert.deepEqual((await admin.get('/get_top_products')).json().data, expected);
  });

  test('best sellers tell apart names written differently, and drop a name sold only on cancelled receipts', async () => {
    const drinks = { supplierId, categoryId: await addCategory('Drinks') };
    await addProduct(server, drinks, { name: 'TEA' });
    const sold = await addReceipt({ total: 1 });
    await addLine(sold, 'tea', 2);
    await addLine(sold, 'TEA', 3);
    await addLine(sold, 'Tea ', 4);
    await addLine(sold, 'tea', 5, { status: 'cancelled', cancelledAt: at(today) });
    await addLine(sold, 'Bread', 1);
    const voided = await addReceipt({ total: 1, status: 'cancelled' });
    await addLine(voided, 'TEA', 10);
    await addLine(voided, 'Tea ', 1);
    await addLine(voided, 'Soup', 7);
    await addLine(voided, 'BREAD', 6);

    const { figures } = await dashboard(admin);
    assert.deepEqual(figures.top_products_labels, ['Tea ', 'TEA', 'tea', 'Bread']);
    assert.deepEqual(figures.top_products_data, [4, 3, 2, 1]);
    const cases = [
      ['/get_top_products', { labels: ['tea', 'Tea ', 'TEA', 'Bread'], data: [7, 4, 3, 1] }],
      [`/get_top_products/${drinks.categoryId}`, { labels: ['TEA'], data: [3] }],
    ];
    for (const [path, expected] of cases) assert.deepEqual((await admin.get(path)).json(), expected, path);
  });

  test('get_top_products by category; the page lists the categories of sellable products', async () => {
    const drinks = { supplierId, categoryId: await addCategory('Drinks') };
    const sweets = { supplierId, categoryId: await addCategory('Sweets') };
    const pantry = { supplierId, categoryId: await addCategory('Pantry') };
    await addCategory('Empty');
    await addProduct(server, drinks, { name: 'Tea' });
    await addProduct(server, drinks, { name: 'Tea' }); // two products of one category share the name
    await addProduct(server, sweets, { name: 'Cake' });
    await addProduct(server, pantry, { name: 'Sugar', ingredient: true });
    const r = await addReceipt({ total: 1 });
    await addLine(r, 'Tea', 4);
    await addLine(r, 'Cake', 2, { status: 'cancelled', cancelledAt: at(today) });
    await addLine(r, 'Water', 9); // no product bears this name
    await addLine(r, 'Sugar', 1);

    const cases = [
      [`/get_top_products/${drinks.categoryId}`, { labels: ['Tea'], data: [4] }],
      [`/get_top_products/${sweets.categoryId}`, { labels: ['Cake'], data: [2] }],
      [`/get_top_products/${pantry.categoryId}`, { labels: ['Sugar'], data: [1] }],
      ['/get_top_products/999999', { labels: [], data: [] }],
      ['/get_top_products/abc', { labels: [], data: [] }],
      [`/get_top_products/${drinks.categoryId}.0`, { labels: [], data: [] }],
      [`/get_top_products/${drinks.categoryId}%20OR%201=1`, { labels: [], data: [] }],
      ['/get_top_products/99999999999999999999999', { labels: [], data: [] }],
      ['/get_top_products', { labels: ['Water', 'Tea', 'Cake', 'Sugar'], data: [9, 4, 2, 1] }],
    ];
    for (const [path, expected] of cases) {
      const res = await admin.get(path);
      assert.equal(res.status, 200, path);
      assert.deepEqual(res.json(), expected, path);
    }

    const { categories } = await dashboard(admin);
    assert.deepEqual(categories.sort(), ['Drinks', 'Sweets']);
  });

  test("today's cancelled lines: latest first, also from yesterday's receipts, only status cancelled", async () => {
    const old = await addReceipt({ total: 40, cancelled: 12, status: 'partially_cancelled', createdAt: at(yesterday) });
    const early = await addLine(old, 'Soup', 3, { status: 'cancelled', cancelledAt: at(today, '00:00:00'), price: 19.995 });
    await addLine(old, 'Bread', 1, { status: 'cancelled', cancelledAt: at(yesterday, '23:59:59') });
    const fresh = await addReceipt({ total: 30 });
    const late = await addLine(fresh, 'Fish', 2, { status: 'cancelled', cancelledAt: at(today, '23:59:59'), price: 12.5 });
    await addLine(fresh, 'Rice', 1, { status: 'modified', cancelledAt: at(today, '10:00:00') });
    await addLine(fresh, 'Salad', 1);

    const code = async (id) => (await server.sql('SELECT order_code FROM receipt WHERE id = ?', [id]))[0].order_code;
    const freshCode = await code(fresh);
    const { figures, cancelledIds, html } = await dashboard(admin);
    assert.deepEqual(cancelledIds, [late, early]);
    assert.equal(figures.total_cancelled_amount, 0, "the day is the sale's, not the cancellation's");
    const cells = (id) => [...html.match(new RegExp(`<tr data-item-id="${id}">([\\s\\S]*?)</tr>`))[1]
      .matchAll(/<td>([^<]*)<\/td>/g)].map((m) => m[1]);
    assert.deepEqual(cells(late), ['23:59', freshCode, '1', 'Fish', '2', '12.50', '25.00']);
    // The unit price as stored, the amount in cents (3 x 19.995 = 59.985).
    assert.deepEqual(cells(early), ['00:00', await code(old), '1', 'Soup', '3', '19.995', '59.99']);
  });

  test('the top seller: highest net sales of this month and year, cancelled receipts left out', async () => {
    const cashierName = `cashier${++seq}`;
    const made = await admin.postJson('/users', { username: cashierName, password: 'pw', permissions: {} });
    assert.equal(made.status, 200, made.text);
    const [{ id: cashierId }] = await server.sql('SELECT id FROM `user` WHERE username = ?', [cashierName]);
    const lastYear = new Date(year - 1, now.getMonth(), 15);

    await addReceipt({ total: 1000, status: 'cancelled', userId: cashierId });
    const performer = async () => (await dashboard(admin)).figures.top_performer;
    assert.equal((await performer()).name, 'Sales Zero', 'a cancelled receipt sells nothing');

    await addReceipt({ total: 100, cancelled: null });
    await addReceipt({ total: 500, createdAt: at(lastYear) });
    await addReceipt({ total: 150, cancelled: 40, status: 'partially_cancelled', userId: cashierId });
    await addReceipt({ total: 5, userId: cashierId });
    const { figures, shown } = await dashboard(admin);
    assert.deepEqual(figures.top_performer, { name: cashierName, sales: 115, month: MONTHS[now.getMonth()] });
    assert.equal(shown('top-performer-name'), cashierName);
    assert.equal(shown('top-performer-sales'), '115.00');

    // A missing cancelled amount counts as nothing taken back.
    await addReceipt({ total: 20, cancelled: null });
    assert.deepEqual(await performer(), { name: 'admin', sales: 120, month: MONTHS[now.getMonth()] });
  });

  test('a sale checked out at a table appears in the day, the month, the best sellers and the top seller', async () => {
    const cat = { supplierId, categoryId: await addCategory('Grill') };
    await addProduct(server, cat, { name: 'Kofta', price: 30, stock: 100 });
    await addTables(server, [41]);
    assert.equal((await admin.postJson('/save_cart/41', { cart: [{ product_name: 'Kofta', quantity: 3 }] })).status, 200);
    const res = await admin.postJson('/checkout/41', {});
    assert.equal(res.status, 200, res.text);
    const [{ total }] = await server.sql('SELECT total FROM receipt');

    const { figures } = await dashboard(admin);
    assert.equal(figures.total_sales, total);
    assert.equal(figures.monthly_sales[now.getMonth()], total);
    assert.deepEqual([figures.top_products_labels, figures.top_products_data], [['Kofta'], [3]]);
    assert.deepEqual(figures.top_performer, { name: 'admin', sales: total, month: MONTHS[now.getMonth()] });
  });
});

describe('failures', () => {
  let broken;
  let c;
  before(async () => {
    broken = await startServer();
    c = await signedIn(client, broken);
  });
  after(() => broken?.stop());

  test('a failing top-seller lookup still renders; a failing figure answers 500; get_top_products answers its error', async () => {
    await broken.sql('ALTER TABLE receipt CHANGE user_id seller_id INT NOT NULL');
    const page = await c.get(DASHBOARD);
    assert.equal(page.status, 200);
    assert.match(page.text, /id="top-performer-name">Erorr</);
    await broken.waitForLine(/^Error getting top performer: .+/);

    await broken.sql('DROP TABLE receipt_item');
    const failed = await c.get(DASHBOARD);
    assert.equal(failed.status, 500);
    assert.equal(failed.text, 'Error loading dashboard');
    await broken.waitForLine(/^Error in dashboard: .+/);

    const json = await c.get('/get_top_products/1');
    assert.equal(json.status, 500);
    assert.deepEqual(Object.keys(json.json()), ['error']);
    // The database's own words stay on the console, never in the answer.
    assert.doesNotMatch(json.json().error, /receipt_item|pos_test/);
    assert.equal(json.json().error, 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.');
    await broken.waitForLine(/receipt_item/);
  });
});
