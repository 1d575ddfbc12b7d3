// The returned-items, stock, daily product sales and supplier purchases reports
// on the shared fixture: their figures, paging, refusals and failures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { flashesOf, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { DAY, NEXT_DAY, figuresOf, seedReports } from '../lib/report_fixtures.mjs';

let server;
let admin;
let outsider; // signed in, without can_view_reports

const pad = (n) => String(n).padStart(2, '0');
const now = new Date();
const TODAY = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;

before(async () => {
  server = await startServer();
  await seedReports(server);
  admin = await signedIn(client, server);
  outsider = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
});
after(() => server?.stop());

async function page(path, query = {}) {
  const res = await admin.get(`${path}?${new URLSearchParams(query)}`);
  assert.equal(res.status, 200, `${path}: ${res.status} ${res.location ?? res.text.slice(0, 200)}`);
  return { html: res.text, figures: figuresOf(res.text) };
}

test('every report refuses a user without the report flag; the supplier page sends him to the dashboard', async () => {
  for (const path of ['/reports/return-products', '/reports/stock-management', '/reports/daily-product-sales']) {
    const res = await outsider.get(path);
    assert.equal(res.status, 403, path);
    assert.equal(res.text, 'Access denied');
  }
  const res = await outsider.get('/reports/supplier-purchases');
  assert.equal(res.status, 302);
  assert.equal(res.location, '/Qormel/Dashboard/dashboard');
  const anonymous = await client(server).get('/reports/return-products');
  assert.equal(anonymous.status, 302);
  assert.equal(anonymous.location, '/login');
});

describe('returned-items report', () => {
  const RETURNS = '/reports/return-products';
  const lines = (f) => f.returned_items.map((r) => [r.order_code, r.ReceiptItem.product_name, r.ReceiptItem.quantity]);
  const CASHIERS = [
    { username: 'admin', total_items: 25, total_amount: 250 },
    { username: 'omar', total_items: 3, total_amount: 110 },
    { username: 'sara', total_items: 2, total_amount: 70 },
  ];

  test('cancelled and reduced lines of the receipt days, with their cashiers', async () => {
    const { figures: f } = await page(RETURNS, { start_date: DAY, end_date: DAY });
    // 00:00 of the next day is out (ZV000005's cancelled Cake); a modified line counts with what was kept.
    assert.deepEqual(lines(f).slice(0, 2).map((l) => l[0]), ['ZV000004', 'ZV000004']);
    assert.deepEqual(lines(f).slice(2), [['ZV000003', 'Tea', 2], ['ZV000002', 'Tea', 5]]);
    assert.equal(f.total_returned_items, 4);
    assert.equal(f.total_returned_amount, 130);
    assert.equal(f.returned_items[2].username, 'sara');
    assert.equal(f.returned_items[2].created_at, '2026-03-10 13:30:00');
    assert.equal(f.returned_items[2].ReceiptItem.status, 'modified');
    assert.deepEqual(f.users_stats, CASHIERS);

    const byCode = (await page(RETURNS, { order_code: 'V000004' })).figures;
    assert.equal(byCode.total_returned_items, 2);
    assert.equal(byCode.total_returned_amount, 60);
  });

  test('twenty lines a page; the totals cover the page shown, the cashiers everything', async () => {
    const first = (await page(RETURNS)).figures;
    assert.equal(first.returned_items.length, 20);
    assert.equal(first.returned_items[0].order_code, 'ZV000005');
    assert.deepEqual([first.pagination.page, first.pagination.pages, first.pagination.total], [1, 2, 30]);

    const cases = [
      ['2', 10, 100, 2], ['0', 20, null, 1], ['x', 20, null, 1], ['3', 0, 0, 3],
      ['99999999999999999999', 20, null, 1],
    ];
    for (const [p, count, amount, shown] of cases) {
      const f = (await page(RETURNS, { page: p })).figures;
      assert.equal(f.total_returned_items, count, p);
      if (amount !== null) assert.equal(f.total_returned_amount, amount, p);
      assert.equal(f.pagination.page, shown, p);
      assert.deepEqual(f.users_stats, CASHIERS, p);
    }
    const inverted = (await page(RETURNS, { start_date: NEXT_DAY, end_date: DAY })).figures;
    assert.deepEqual([inverted.total_returned_items, inverted.total_returned_amount], [0, 0]);
  });

  test('date texts go to the database unparsed: no error page', async () => {
    const res = await admin.get(`${RETURNS}?start_date=2026/03/10&end_date=garbage`);
    assert.equal(res.status, 200);
    figuresOf(res.text);
  });
});

describe('stock report', () => {
  test('composite products show the whole units their ingredients cover', async () => {
    const first = await page('/reports/stock-management');
    const stock = Object.fromEntries(first.figures.products.map((p) => [p.code, p.actual_stock]));
    assert.deepEqual(stock, {
      B1: 7, B2: 3, T1: -2, C1: null, 'I-BUN': 10, 'I-PAT': 3, 'I-SAU': null, 'I-SPO': -5,
      'K-COMBO': 3, 'K-SLIDER': 3, 'K-BARE': 4, 'K-ZERO': 0, 'K-NEG': 0, 'K-NULL': 0, 'K-EACH': 6,
    });
    const again = await page('/reports/stock-management');
    assert.deepEqual(again.figures, first.figures);
    assert.match(first.html, /<option value="\d+">Food<\/option>/);
  });
});

describe('daily product sales', () => {
  const DAILY = '/reports/daily-product-sales';

  test('one row per sold name, the first product of a name giving code and price', async () => {
    const day = (await page(DAILY, { start_date: DAY, end_date: DAY })).figures;
    assert.deepEqual(day.daily_sales, [
      { product_code: 'B1', product_name: 'Burger', unit_price: 50, quantity: 2, total: 100 },
      { product_code: 'C1', product_name: 'Cake', unit_price: 0, quantity: 1, total: 50 },
      { product_code: 'T1', product_name: 'Tea', unit_price: 12, quantity: 4, total: 40 },
    ]);
    assert.deepEqual([day.total_quantity, day.total_amount, day.start_date, day.end_date], [7, 190, DAY, DAY]);

    const two = (await page(DAILY, { start_date: DAY, end_date: NEXT_DAY })).figures;
    assert.deepEqual(two.daily_sales.map((r) => [r.product_code, r.product_name, r.quantity, r.total]), [
      ['B1', 'Burger', 2, 100], ['T1', 'Tea', 8, 80], ['C1', 'Cake', 1, 50], ['N/A', 'Mystery', 1, 10],
    ]);
    assert.deepEqual([two.total_quantity, two.total_amount], [12, 240]);
  });

  test('without both dates the report shows today; an inverted range is empty', async () => {
    for (const query of [{}, { start_date: DAY }, { start_date: DAY, end_date: '' }]) {
      const f = (await page(DAILY, query)).figures;
      assert.deepEqual([f.start_date, f.end_date, f.today], [TODAY, TODAY, TODAY], JSON.stringify(query));
    }
    const { figures: f, html } = await page(DAILY, { start_date: DAY });
    assert.deepEqual([f.daily_sales, f.total_quantity, f.total_amount], [[], 0, 0]);
    assert.match(html, new RegExp(`id="start_date" name="start_date" value="${TODAY}"`));
    const inverted = (await page(DAILY, { start_date: NEXT_DAY, end_date: DAY })).figures;
    assert.deepEqual([inverted.daily_sales, inverted.total_amount], [[], 0]);
  });

  test('a bad date returns to today with the message; a failure without dates goes to the error page', async () => {
    const res = await admin.get(`${DAILY}?start_date=2026-02-30&end_date=2026-03-01`);
    assert.equal(res.status, 302);
    assert.equal(res.location, DAILY);
    await server.waitForLine(/^Error in daily product sales report: /);
    const next = await admin.get(res.location);
    assert.deepEqual(flashesOf(next.text), [['error', 'An error occurred while loading the report. Please try again.']]);

    await server.sql('RENAME TABLE receipt_item TO receipt_item_away');
    try {
      const failed = await admin.get(DAILY);
      assert.equal(failed.status, 302);
      assert.equal(failed.location,
        `/system-error?message=${encodeURIComponent('An error occurred while loading the report. Please try again.')}`);
    } finally {
      await server.sql('RENAME TABLE receipt_item_away TO receipt_item');
    }
  });
});

describe('supplier purchases', () => {
  const SUPPLIERS = '/reports/supplier-purchases';
  const api = (name, query) => admin.get(`/api/supplier-purchases/${encodeURIComponent(name)}?${new URLSearchParams(query)}`);

  test('every supplier, with or without purchases; namesakes share one row', async () => {
    const f = (await page(SUPPLIERS, { start_date: DAY, end_date: DAY })).figures;
    assert.deepEqual(f.suppliers_data, [
      { supplier_name: 'Dairy Co', purchase_count: 0, total_amount: 0 },
      { supplier_name: 'Fresh Farm', purchase_count: 2, total_amount: 150 },
      { supplier_name: 'Idle Supplier', purchase_count: 0, total_amount: 0 },
    ]);
    assert.deepEqual([f.total_purchases, f.total_amount, f.start_date, f.end_date], [2, 150, DAY, DAY]);

    const today = (await page(SUPPLIERS, { end_date: DAY })).figures;
    assert.deepEqual([today.start_date, today.end_date, today.total_purchases], [TODAY, TODAY, 0]);
  });

  test("one supplier's invoices, newest first", async () => {
    const farm = await api('Fresh Farm', { start_date: DAY, end_date: NEXT_DAY });
    assert.equal(farm.status, 200);
    assert.deepEqual(farm.json(), [
      { invoice_number: 'INV-3', purchase_date: NEXT_DAY, total_amount: 70 },
      { invoice_number: 'INV-2', purchase_date: DAY, total_amount: 50 },
      { invoice_number: 'INV-1', purchase_date: DAY, total_amount: 100 },
    ]);
    assert.deepEqual((await api('Dairy Co', { start_date: DAY, end_date: DAY })).json(), []);
    assert.deepEqual((await api('Nobody', { start_date: DAY, end_date: DAY })).json(), []);

    // No flag is needed for the list.
    const asOutsider = await outsider.get(`/api/supplier-purchases/Dairy%20Co?start_date=2026-03-09&end_date=${DAY}`);
    assert.deepEqual(asOutsider.json(), [{ invoice_number: 'INV-5', purchase_date: '2026-03-09', total_amount: 25 }]);
  });

  test('missing and bad dates', async () => {
    for (const query of [{}, { start_date: DAY }, { start_date: DAY, end_date: '' }]) {
      const res = await api('Fresh Farm', query);
      assert.equal(res.status, 400);
      assert.deepEqual(res.json(), { error: 'Missing date parameters' });
    }
    const bad = await api('Fresh Farm', { start_date: '2026-13-01', end_date: DAY });
    assert.equal(bad.status, 500);
    assert.deepEqual(bad.json(), { error: 'An error occurred' });
    await server.waitForLine(/^Error in get supplier purchases: /);

    const res = await admin.get(`${SUPPLIERS}?start_date=10/03/2026&end_date=${DAY}`);
    assert.equal(res.status, 302);
    assert.equal(res.location, '/Qormel/Dashboard/dashboard');
    await server.waitForLine(/^Error in supplier purchases report: /);
    const next = await admin.get(res.location);
    assert.deepEqual(flashesOf(next.text), [['error', 'An error occurred while loading the report. Please try again.']]);
  });
});
