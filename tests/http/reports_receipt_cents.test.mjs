// The daily product sales and returned-items reports count each line in the
// cents its receipt charged (the line rounded once, half away from zero), their
// totals are the sums of the rows they show, and a unit price reads as on the
// receipt. Each seller sells her cart twice at the counter.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, grantFlags, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { figuresOf } from '../lib/report_fixtures.mjs';

let server;
let admin;
let layla; // sells the dates alone, so her returns are the acceptance case

// Each line: its seller, product, price x quantity, the cents it charged and the unit price the reports
// show. Afterwards the first receipt's line keeps `kept` units (null: no return), charging `keptLine`,
// and the second receipt's line is cancelled when `cancel` holds.
const PRODUCTS = [
  ['layla', 'Dates', 19.995, 3, 59.99, '19.995', 1, 20.00, true],
  ['admin', 'Mint', 2.675, 1, 2.68, '2.675', null, null, true],
  ['admin', 'Salt', 0.005, 1, 0.01, '0.005', null, null, false],
  ['admin', 'Bread', 1.005, 1, 1.01, '1.005', null, null, true],
  ['admin', 'Nuts', 0.1, 3, 0.30, '0.10', 2, 0.20, false],
  ['admin', 'Saffron', 1234.5675, 1, 1234.57, '1,234.5675', null, null, false],
].map(([seller, name, price, quantity, line, priceText, kept, keptLine, cancel]) =>
  ({ seller, name, price, quantity, line, priceText, kept, keptLine, cancel }));
const cents = (amount) => Math.round(amount * 100);
const sumCents = (amounts) => amounts.reduce((sum, a) => sum + cents(a), 0) / 100;

const receipts = { admin: [], layla: [] }; // per seller: [{ orderCode, item: { name: id } }], in order of sale

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_cancel_orders']); // admin takes the returns
  admin = await signedIn(client, server);
  layla = await userWithFlags(client, server, admin, 'layla', ['can_access_tables_section']);
  const cat = await seedCatalogue(server);
  const carts = { admin: [], layla: [] };
  for (const p of PRODUCTS) {
    const id = await addProduct(server, cat, { name: p.name, price: p.price, stock: 100 });
    carts[p.seller].push({ product_id: id, product_name: p.name, quantity: p.quantity, price: p.price });
  }
  for (const [seller, c] of [['layla', layla], ['admin', admin]]) {
    const subtotal = sumCents(PRODUCTS.filter((p) => p.seller === seller).map((p) => p.line));
    for (let i = 0; i < 2; i++) {
      const res = await c.postJson('/checkout_american',
        { cart: carts[seller], subtotal, discount_amount: 0, final_total: subtotal });
      assert.equal(res.status, 200, res.text);
      const orderCode = res.json().redirect_url.split('/').pop();
      const [receipt] = await server.sql('SELECT id, subtotal FROM receipt WHERE order_code = ?', [orderCode]);
      assert.equal(receipt.subtotal, subtotal, 'the receipt charged the sum of its lines in cents');
      const items = await server.sql('SELECT id, product_name FROM receipt_item WHERE receipt_id = ?', [receipt.id]);
      receipts[seller].push({ orderCode, item: Object.fromEntries(items.map((it) => [it.product_name, it.id])) });
    }
  }
});
after(() => server?.stop());

async function figures(path) {
  const res = await admin.get(path);
  assert.equal(res.status, 200, `${path}: ${res.status} ${res.location ?? ''}`);
  return { html: res.text, figures: figuresOf(res.text) };
}

// The daily report's unit price cells.
const shownPrices = (html) => [...html.matchAll(/<td class="num d-none d-sm-table-cell">([^<]*)<\/td>/g)].map((m) => m[1]);

test('daily product sales: each row is its lines in the cents the receipts charged, the totals their sums', async () => {
  const { html, figures: f } = await figures('/reports/daily-product-sales');
  const rows = Object.fromEntries(f.daily_sales.map((r) => [r.product_name, [r.quantity, r.total]]));
  const sold = PRODUCTS.map((p) => [p.name, [2 * p.quantity, sumCents([p.line, p.line])]]);
  assert.deepEqual(rows, Object.fromEntries(sold));
  assert.equal(rows.Dates[1], 119.98);
  assert.equal(f.total_amount, sumCents(f.daily_sales.map((r) => r.total)));
  assert.equal(f.total_amount, sumCents(PRODUCTS.flatMap((p) => [p.line, p.line])));
  // The unit price column shows the catalogue price as the receipt does.
  for (const p of PRODUCTS) assert.ok(shownPrices(html).includes(p.priceText), `${p.name}: ${shownPrices(html)}`);
});

test('daily product sales: a name sold at several prices and quantities adds each line in its cents', async () => {
  const day = '2026-05-04';
  await addReceipt(server, {
    createdAt: `${day} 12:00:00`, subtotal: 140.99, total: 140.99,
    items: [{ name: 'Dates', quantity: 3, price: 19.995 }, { name: 'Dates', quantity: 1, price: 21.005 },
      { name: 'Dates', quantity: 3, price: 19.995 }, { name: 'Dates', quantity: 1, price: 0.005 }],
  });
  const { figures: f } = await figures(`/reports/daily-product-sales?start_date=${day}&end_date=${day}`);
  assert.deepEqual(f.daily_sales.map((r) => [r.product_name, r.quantity, r.total]), [['Dates', 8, 141.00]]);
  assert.equal(f.total_amount, 141.00);
});

test('returned items: rows in the cents charged, the page and each seller totalling the rows', async () => {
  const returned = []; // [seller, order code, name, amount, price text]
  for (const p of PRODUCTS) {
    const [first, second] = receipts[p.seller];
    if (p.kept !== null) {
      const res = await admin.postJson(`/api/return_receipt_item/${first.orderCode}/${first.item[p.name]}`,
        { new_quantity: p.kept });
      assert.equal(res.status, 200, res.text);
      returned.push([p.seller, first.orderCode, p.name, p.keptLine, p.priceText]);
    }
    if (p.cancel) {
      const res = await admin.request('POST', `/cancel_receipt_item/${second.orderCode}/${second.item[p.name]}`);
      assert.ok(res.status < 400, `${p.name}: ${res.status}`);
      returned.push([p.seller, second.orderCode, p.name, p.line, p.priceText]);
    }
  }
  const { html, figures: f } = await figures('/reports/return-products');
  const byLine = (a, b) => `${a[0]} ${a[1]}`.localeCompare(`${b[0]} ${b[1]}`);
  const shown = f.returned_items.map((r) => [r.order_code, r.ReceiptItem.product_name, r.amount_text, r.price_text]);
  const expected = returned.map(([, code, name, amount, price]) => [code, name, amount.toFixed(2), price]);
  assert.deepEqual(shown.sort(byLine), expected.sort(byLine));

  const total = sumCents(returned.map((r) => r[3]));
  assert.deepEqual([f.total_returned_items, f.total_returned_amount], [returned.length, total]);
  assert.match(html, new RegExp(`id="total-returned-amount">${total.toFixed(2)}<`));
  const ofSeller = (seller) => returned.filter((r) => r[0] === seller);
  assert.deepEqual(f.users_stats, ['admin', 'layla'].map((username) => ({
    username, total_items: ofSeller(username).length, total_amount: sumCents(ofSeller(username).map((r) => r[3])),
  })));
  // Dates kept 1 of 3 on one receipt and were cancelled on the other: 20.00 + 59.99.
  assert.equal(f.users_stats[1].total_amount, 79.99);

  // Daily sales now count what the receipts kept.
  const daily = (await figures('/reports/daily-product-sales')).figures;
  const rows = Object.fromEntries(daily.daily_sales.map((r) => [r.product_name, r.total]));
  const kept = (p) => sumCents([p.kept === null ? p.line : p.keptLine, ...(p.cancel ? [] : [p.line])]);
  assert.deepEqual(rows, Object.fromEntries(PRODUCTS.map((p) => [p.name, kept(p)])));
  assert.equal(daily.total_amount, sumCents(Object.values(rows)));
});
