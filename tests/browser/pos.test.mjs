// The table-service page in Chromium: one screen takes an order and checks it
// out; a second screen follows the table live, without reloading.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, grantFlags, seedCatalogue } from '../lib/pos_fixtures.mjs';
import { askedByProduct, quickTaps, slowStockQuestions } from '../lib/quick_taps.mjs';

let server;
let browser;
const ids = {};

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'grill');
  await addProduct(server, cat, { name: 'Kofta', price: 40, stock: 20, tax: true });
  await addProduct(server, cat, { name: 'Tea', price: 10, stock: 20 });
  ids.lemon = await addProduct(server, cat, { name: 'Lemon', price: 15, stock: 100 });
  ids.scarce = await addProduct(server, cat, { name: 'Scarce', price: 5, stock: 2 });
  await addTables(server, [1, 2, 3, 4]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openScreen() {
  const { page, errors } = await signedInPage(browser, server);
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.waitForSelector('#pos-app[data-live="1"]');
  return { page, errors };
}

const card = (n) => `.table-card[data-table="${n}"]`;

test('a saved order shows on another screen as occupied, and its checkout as free, without reloading', async () => {
  const waiter = await openScreen();
  const other = await openScreen();
  const a = waiter.page;
  const b = other.page;
  await b.evaluate(() => { window.notReloaded = true; });
  assert.equal(await b.getAttribute(card(3), 'data-status'), 'available');
  await b.click(card(3)); // the second screen looks at the same table

  await a.click(card(3));
  await a.click('.product-btn[data-name="Tea"]');
  await a.click('.product-btn[data-name="Tea"]');
  await a.click('.product-btn[data-name="Kofta"]');
  await a.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 2);
  assert.equal(await a.textContent('#cart-subtotal'), '60.00');
  assert.equal(await a.textContent('#cart-total'), '65.60'); // with the tax on the kofta
  await a.click('#save-cart');
  await a.waitForSelector('#pos-alert .alert-success');
  assert.equal(await a.getAttribute(card(3), 'data-status'), 'occupied');

  await b.waitForSelector(`${card(3)}[data-status="occupied"]`);
  await b.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 2);
  assert.equal(await b.textContent('#cart-lines tr[data-product="Tea"] .qty-value'), '2');
  assert.equal(await b.textContent('#stat-occupied'), '1');

  await a.fill('#discount-percent', '10');
  // Keep the checkout's answer: the page leaves right after reading it.
  let receiptUrl;
  await a.route('**/checkout/3', async (route) => {
    const response = await route.fetch();
    receiptUrl = (await response.json()).redirect_url;
    await route.fulfill({ response });
  });
  await a.click('#checkout');
  await a.waitForSelector('#pos-confirm[open]');
  await Promise.all([a.waitForNavigation(), a.click('#pos-confirm-ok')]);
  assert.match(receiptUrl, /^\/receipt_details\/ZV\d{6}$/);
  assert.equal(new URL(a.url()).pathname, receiptUrl);

  await b.waitForSelector(`${card(3)}[data-status="available"]`);
  await b.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 0);
  assert.equal(await b.evaluate(() => window.notReloaded), true);
  assert.equal(await b.textContent('#stat-occupied'), '0');

  const [receipt] = await server.sql('SELECT subtotal, discount, total FROM receipt WHERE order_code = ?',
    [receiptUrl.split('/').pop()]);
  assert.deepEqual(receipt, { subtotal: 60, discount: 6, total: 59.6 }); // 60 - 6 + 0.14 * 40
  assert.deepEqual(other.errors, []);
  assert.deepEqual(waiter.errors, []);
});

test('a product beyond the stock is not added to the order', async () => {
  await server.sql("UPDATE product SET stock_quantity = 1 WHERE name = 'Tea'");
  const { page, errors } = await openScreen();
  await page.click(card(1));
  await page.click('.product-btn[data-name="Tea"]');
  await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 1);
  await page.click('.product-btn[data-name="Tea"]');
  await page.waitForSelector('#pos-alert .alert-warning');
  assert.equal(await page.textContent('#pos-alert'), 'عذراً، الكمية المتوفرة من Tea هي 1.0 فقط');
  assert.equal(await page.textContent('#cart-lines tr[data-product="Tea"] .qty-value'), '1');
  assert.deepEqual(errors, []);
});

test('every quick tap on a tile or a line\'s + counts, asks about the quantity it makes, and is saved', async () => {
  const { page, errors } = await openScreen();
  await page.click(card(2));
  const asked = await slowStockQuestions(page, '**/check_stock/**', 150);
  const tile = (name) => `.product-btn[data-name="${name}"]`;
  await quickTaps(page, false, [tile('Lemon'), tile('Lemon'), tile('Scarce'), tile('Lemon'), tile('Scarce'), tile('Scarce')], 50);
  await page.waitForFunction(() => document.querySelector('#cart-lines tr[data-product="Lemon"] .qty-value')?.textContent === '3',
    null, { timeout: 30_000 }).catch(() => {});
  await page.waitForSelector('#pos-alert .alert-warning', { timeout: 30_000 }).catch(() => {});
  await page.waitForTimeout(300);
  const plus = '#cart-lines tr[data-product="Lemon"] .qty-plus';
  // The +, twice, and the save at once: it holds both.
  await quickTaps(page, false, [plus, plus, '#save-cart'], 50);
  await page.waitForSelector('#pos-alert .alert-success', { timeout: 30_000 }).catch(() => {});
  // Each product's questions wait for each other, not for another product's: which of
  // them comes first in the order depends on which answer comes first.
  const stored = (await cartLines(server, 2)).map((l) => [l.product_id, l.quantity]).sort(([a], [b]) => a - b);
  assert.deepEqual({ stored, asked: askedByProduct(asked) }, {
    stored: [[ids.lemon, 5], [ids.scarce, 2]].sort(([a], [b]) => a - b),
    asked: { [ids.lemon]: [1, 2, 3, 4, 5], [ids.scarce]: [1, 2, 3] },
  });
  assert.deepEqual(errors, []);
});
