// One sale, the same money on every screen: the same carts sold at a table and
// at the counter with cent prices and awkward discounts, then partly cancelled
// and returned; the confirmation, the receipt page, the receipt record, the
// dashboard, the sales report and the export all show the same cents, and each
// bill's lines add up to its total.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, grantFlags, seedCatalogue } from '../lib/pos_fixtures.mjs';
import { figuresOf } from '../lib/report_fixtures.mjs';
import { readStyledSheet } from '../lib/xlsx_files.mjs';

let server;
let browser;
const ids = {};

const PRODUCTS = [
  ['Shawarma', 12.99, true],
  ['Juice', 4.5, false],
  ['Salad', 19.99, true],
  ['Water', 0.01, true],
  ['Bread', 7.35, false],
];
// [product, quantity] lines and the discount, sold once at a table and once at the counter.
const CARTS = [
  { lines: [['Shawarma', 3], ['Juice', 1]], percent: 0 },
  { lines: [['Shawarma', 1], ['Salad', 2], ['Bread', 1]], percent: 10 },
  { lines: [['Salad', 1], ['Water', 1], ['Juice', 3]], percent: 12.5 },
  { lines: [['Shawarma', 2], ['Bread', 3], ['Water', 7]], percent: 33.33 },
  { lines: [['Salad', 1], ['Juice', 2], ['Water', 1]], percent: 100 },
];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const catalogue = await seedCatalogue(server, 'money');
  for (const [name, price, tax] of PRODUCTS) ids[name] = await addProduct(server, catalogue, { name, price, tax, stock: 1000 });
  await addTables(server, [1, 2, 3, 4, 5]);
  // The discounts and corrections below need flags the first administrator lacks.
  await grantFlags(server, 'admin', ['can_apply_discounts', 'can_cancel_orders']);
  for (const pct of [10, 12.5, 33.33, 100]) {
    await server.sql('INSERT INTO discount (name, percentage, active, created_at) VALUES (?, ?, 1, NOW())', [`D${pct}`, pct]);
  }
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const cents = (text) => {
  assert.match(text, /^-?\d+\.\d\d$/, `a money text: ${text}`);
  return Math.round(Number(text) * 100);
};
const text = async (page, selector) => (await page.textContent(selector)).trim();

async function sellAtTable(page, table, cart) {
  for (const [name, quantity] of cart.lines) {
    await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, ?, ?)',
      [table, ids[name], quantity, PRODUCTS.find((p) => p[0] === name)[1]]);
  }
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.click(`.table-card[data-table="${table}"]`);
  await page.waitForFunction((n) => document.querySelectorAll('#cart-lines tr').length === n, cart.lines.length);
  await page.fill('#discount-percent', String(cart.percent));
  await page.click('#checkout');
  await page.waitForSelector('#pos-confirm[open]');
  const confirmed = cents(await text(page, '#confirm-total'));
  await Promise.all([page.waitForURL(/\/receipt_details\//), page.click('#pos-confirm-ok')]);
  return { confirmed, url: new URL(page.url()).pathname };
}

async function sellAtCounter(page, cart) {
  await page.goto(`${server.baseUrl}/POS/american_service`);
  for (const [name, quantity] of cart.lines) {
    for (let i = 1; i <= quantity; i++) {
      await page.click(`.product-btn[data-name="${name}"]`);
      await page.waitForFunction(([id, n]) =>
        document.querySelector(`#cart-lines tr[data-product-id="${id}"] .qty-value`)?.textContent === String(n),
      [ids[name], i]);
    }
  }
  if (cart.percent) {
    const value = await page.$eval('#discount-select', (s, pct) =>
      [...s.options].find((o) => Number(o.dataset.percentage) === pct).value, cart.percent);
    await page.selectOption('#discount-select', value);
  }
  await page.click('#checkout-btn');
  await page.waitForSelector('#confirm-modal.show');
  const confirmed = cents(await text(page, '#confirm-total'));
  assert.equal(cents(await text(page, '#cart-total')), confirmed);
  await Promise.all([page.waitForURL(/\/receipt_american\//), page.click('#confirm-pay')]);
  return { confirmed, url: new URL(page.url()).pathname };
}

// The receipt page's figures, checked to add up: the lines (as sold) make the
// subtotal, subtotal - discount + tax the total, total - refund the net.
async function receiptFigures(page, url) {
  await page.goto(server.baseUrl + url);
  const f = {
    subtotal: cents(await text(page, '#subtotal')),
    discount: cents(await text(page, '#discount')),
    tax: cents(await text(page, '#tax-amount')),
    total: cents(await text(page, '#total')),
    refund: cents(await text(page, '#cancelled-amount')),
    net: cents(await text(page, '#net-total')),
    lines: await page.$$eval('#receipt-lines tr', (rows) => rows.map((r) => ({
      id: Number(r.dataset.itemId),
      quantity: Number(r.querySelector('.line-quantity').textContent),
      price: r.querySelector('.line-price').textContent.trim(),
      amount: r.querySelector('.line-amount').textContent.trim(),
      corrections: r.querySelector('.line-corrections').textContent.trim(),
    }))),
  };
  for (const line of f.lines) assert.equal(cents(line.amount), Math.round(line.quantity * cents(line.price)), url);
  assert.equal(f.lines.reduce((s, l) => s + cents(l.amount), 0), f.subtotal, `${url}: the lines make the subtotal`);
  assert.equal(f.subtotal - f.discount + f.tax, f.total, `${url}: the bill adds up`);
  assert.equal(f.total - f.refund, f.net, `${url}: the net after refunds`);
  assert.ok(f.refund >= 0 && f.refund <= f.subtotal - f.discount, `${url}: refund within the goods' amount`);
  return f;
}

async function record(page, code) {
  return page.evaluate(async (c) => (await fetch('/api/receipt_details/' + c)).json(), code);
}

async function post(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const res = await fetch(u, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b ?? {}) });
    return { status: res.status, data: await res.json() };
  }, [url, body]);
}

test('the same carts at the table and the counter show the same cents everywhere', async () => {
  const { page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 1280, height: 900 });
  const sales = [];
  for (const [i, cart] of CARTS.entries()) {
    sales.push({ where: 'table', cart, ...(await sellAtTable(page, i + 1, cart)) });
    sales.push({ where: 'counter', cart, ...(await sellAtCounter(page, cart)) });
  }
  for (const sale of sales) {
    sale.code = sale.url.split('/').pop();
    const f = await receiptFigures(page, sale.url);
    assert.equal(f.total, sale.confirmed, `${sale.code}: the confirmation showed what was stored`);
    sale.figures = f;
  }
  // The same cart gives the same bill wherever it was sold.
  for (let i = 0; i < sales.length; i += 2) {
    const [a, b] = [sales[i].figures, sales[i + 1].figures];
    assert.deepEqual([a.subtotal, a.discount, a.tax, a.total], [b.subtotal, b.discount, b.tax, b.total]);
  }
  // 12.99 x 2 + 7.35 x 3 + 0.01 x 7 = 48.10; a third off is 16.03; tax 14 % of 26.05 is 3.65.
  assert.deepEqual([sales[6].figures.subtotal, sales[6].figures.discount, sales[6].figures.tax, sales[6].figures.total],
    [4810, 1603, 365, 3572]);
  // All off: the tax stays.
  assert.equal(sales[9].figures.discount, sales[9].figures.subtotal);

  // Corrections: a partial return, a line cancel, whole cancels (one at 100 %).
  const lineOf = async (sale, name) => (await record(page, sale.code)).items.find((it) => it.product_name === name);
  const salad = await lineOf(sales[2], 'Salad');
  assert.equal((await post(page, `/api/return_receipt_item/${sales[2].code}/${salad.id}`, { new_quantity: 1 })).status, 200);
  const juice = await lineOf(sales[5], 'Juice');
  assert.equal((await post(page, `/cancel_receipt_item/${sales[5].code}/${juice.id}`)).status, 200);
  assert.equal((await post(page, `/cancel_receipt/${sales[6].code}`)).status, 200);
  const allOff = await post(page, `/cancel_receipt/${sales[9].code}`);
  assert.equal(allOff.data.cancelled_amount, 0);
  const water = await lineOf(sales[8], 'Water');
  assert.equal((await post(page, `/api/return_receipt_item/${sales[8].code}/${water.id}`, { new_quantity: 0 })).status, 200);

  for (const sale of sales) {
    const f = await receiptFigures(page, sale.url);
    sale.figures = f;
    const stored = await record(page, sale.code);
    const [row] = await server.sql('SELECT subtotal, discount, total, cancelled_amount FROM receipt WHERE order_code = ?', [sale.code]);
    for (const [key, value] of [['subtotal', f.subtotal], ['discount', f.discount], ['total', f.total]]) {
      assert.equal(Math.round(stored[key] * 100), value, `${sale.code} ${key}`);
      assert.equal(row[key], value / 100, `${sale.code} ${key} is stored as whole cents`);
    }
    assert.equal(Math.round(Number(stored.cancelled_amount) * 100), f.refund);
    assert.equal(row.cancelled_amount, f.refund / 100, `${sale.code}: the refund is stored as whole cents`);
    sale.status = stored.status;
  }
  // The returned salad still shows as sold, with the unit that went back and the refund.
  const returned = sales[2].figures;
  const saladLine = returned.lines.find((l) => l.id === salad.id);
  assert.equal(saladLine.quantity, 2);
  assert.equal(saladLine.corrections, 'مرتجع 1');
  assert.equal(returned.refund, 1799); // 19.99 less its 10 % share
  assert.equal(sales[5].figures.lines.find((l) => l.id === juice.id).corrections, 'ملغى 3');
  assert.equal(sales[6].figures.refund, 4810 - 1603);
  assert.equal(sales[9].figures.refund, 0);

  // The sales report: each row as its receipt page, and its net from the same cents.
  await page.goto(`${server.baseUrl}/reports/sales`);
  const rows = await page.$$eval('tr[data-order-code]', (trs) => trs.map((tr) => ({
    code: tr.dataset.orderCode, cells: [...tr.querySelectorAll('td.num')].map((td) => td.textContent.trim()),
  })));
  for (const sale of sales) {
    const row = rows.find((r) => r.code === sale.code);
    const f = sale.figures;
    assert.deepEqual(row.cells.slice(1).map(cents), [f.subtotal, f.discount, f.total, f.refund], sale.code);
  }
  const report = figuresOf(await page.content());
  const reportNet = sales.reduce((s, x) => s + x.figures.subtotal - x.figures.discount - x.figures.refund, 0);
  assert.equal(cents(await text(page, '#total-sales')), reportNet);
  assert.equal(Math.round(report.total_sales * 100), reportNet);
  assert.match(await text(page, '#total-sales-note'), /دون الضريبة/);

  // The dashboard: the day's net with the tax, receipts cancelled in full left out.
  await page.goto(`${server.baseUrl}/Qormel/Dashboard/dashboard`);
  const dashboardNet = sales.filter((x) => x.status !== 'cancelled')
    .reduce((s, x) => s + x.figures.total - x.figures.refund, 0);
  assert.equal(cents(await text(page, '#total-sales')), dashboardNet);
  assert.match(await text(page, '#total-sales-note'), /شامل الضريبة/);

  // The export: the stored figures of each receipt and its lines in cents.
  const bytes = await page.evaluate(async () => {
    const res = await fetch('/reports/sales/export-excel');
    return Array.from(new Uint8Array(await res.arrayBuffer()));
  });
  const sheet = readStyledSheet(Buffer.from(bytes));
  for (const sale of sales) {
    const at = Object.keys(sheet.cells).find((k) => k.startsWith('A') && sheet.cells[k].value === sale.code);
    const r = Number(at.slice(1));
    const f = sale.figures;
    assert.deepEqual(['E', 'F', 'G'].map((c) => Math.round(sheet.cells[`${c}${r}`].value * 100)),
      [f.subtotal, f.discount, f.total], sale.code);
  }
  assert.deepEqual(errors, []);
});

test('a price changed after the counter page loaded: the new total in Arabic, then one confirmation', async () => {
  for (const width of [390, 1280]) {
    const { page, errors } = await signedInPage(browser, server);
    await page.setViewportSize({ width, height: 900 });
    await page.goto(`${server.baseUrl}/POS/american_service`);
    await page.click('.product-btn[data-name="Bread"]');
    await page.waitForSelector(`#cart-lines tr[data-product-id="${ids.Bread}"]`);
    await page.click('.product-btn[data-name="Shawarma"]');
    await page.waitForSelector(`#cart-lines tr[data-product-id="${ids.Shawarma}"]`);
    assert.equal(await text(page, '#cart-total'), '22.16'); // 7.35 + 12.99 + 1.82 tax
    await server.sql('UPDATE product SET selling_price = 13.49 WHERE id = ?', [ids.Shawarma]);

    await page.click('#checkout-btn');
    await page.waitForSelector('#confirm-modal.show');
    await page.click('#confirm-pay');
    // Refused once: the page takes the current prices and asks again with the new total.
    await page.waitForSelector('#confirm-note:not([hidden])');
    assert.match(await text(page, '#confirm-note'), /تغيّرت الأسعار.*22\.73/); // 7.35 + 13.49 + 1.89 tax
    assert.equal(await text(page, '#confirm-total'), '22.73');
    assert.equal(await text(page, '#cart-total'), '22.73');
    assert.equal(await noHorizontalScroll(page), true);
    await Promise.all([page.waitForURL(/\/receipt_american\//), page.click('#confirm-pay')]);
    assert.equal(await text(page, '#total'), '22.73');
    assert.equal(await text(page, `#receipt-lines tr:nth-child(2) .line-price`), '13.49');
    assert.deepEqual(errors, []);
    await server.sql('UPDATE product SET selling_price = 12.99 WHERE id = ?', [ids.Shawarma]);
    await page.close();
  }
});
