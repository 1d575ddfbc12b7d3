// The counter page in Chromium: a cashier finds products, fills the cart,
// applies a discount, sees the amount the server will store, pays once with
// the keyboard and lands on the printable receipt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, grantFlags, seedCatalogue, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let browser;
let tea;
let cake;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  browser = await launchBrowser();
  const grill = await seedCatalogue(server, 'grill');
  const sweets = await seedCatalogue(server, 'sweets');
  await addProduct(server, grill, { name: 'Kofta', price: 40, stock: 20, tax: true });
  tea = await addProduct(server, grill, { name: 'Tea', price: 10, stock: 20 });
  cake = await addProduct(server, sweets, { name: 'Cake <b>', price: 12.5, stock: 1 });
  await server.sql("INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 10, 1, NOW())");
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function counterPage(width) {
  const { page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width, height: 900 });
  await page.goto(`${server.baseUrl}/POS/american_service`);
  return { page, errors };
}

test('search, cart, discount, the final amount, one payment and the receipt', async () => {
  const { page, errors } = await counterPage(1280);
  assert.equal(await noHorizontalScroll(page), true);

  // The search box has the focus: typing and Enter add the first match.
  await page.keyboard.type('tea');
  assert.equal(await page.isHidden('.product-btn[data-name="Kofta"]'), true);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#cart-lines tr[data-product-id="${tea}"]`);
  await page.fill('#product-search', '');
  await page.click(`#cart-lines tr[data-product-id="${tea}"] .qty-plus`);
  await page.waitForFunction((id) => document.querySelector(`#cart-lines tr[data-product-id="${id}"] .qty-value`)
    ?.textContent === '2', tea);
  await page.click('.product-btn[data-name="Kofta"]');
  await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 2);

  // Names are text, and a second cake is refused by the stock check.
  await page.click('.category-btn:has-text("Category sweets")');
  assert.equal(await page.isHidden('.product-btn[data-name="Kofta"]'), true);
  await page.click('.product-btn[data-name="Cake <b>"]');
  await page.waitForSelector(`#cart-lines tr[data-product-id="${cake}"]`);
  assert.match(await page.textContent(`#cart-lines tr[data-product-id="${cake}"] .line-name`), /^Cake <b>/);
  await page.click('.product-btn[data-name="Cake <b>"]');
  await page.waitForSelector('#counter-alert .alert-warning');
  assert.equal(await page.textContent('#counter-alert'), 'عذراً، الكمية المتوفرة من Cake <b> هي 1.0 فقط');
  assert.equal(await page.textContent(`#cart-lines tr[data-product-id="${cake}"] .qty-value`), '1');

  await page.selectOption('#discount-select', { label: 'Staff (10%)' });
  // 72.50 - 7.25 + 14 % of the taxed 40.00
  const shown = {
    subtotal: await page.textContent('#cart-subtotal'),
    discount: await page.textContent('#cart-discount'),
    tax: await page.textContent('#cart-tax'),
    total: await page.textContent('#cart-total'),
  };
  assert.deepEqual(shown, { subtotal: '72.50', discount: '7.25', tax: '5.60', total: '70.85' });

  // F4 asks to confirm; the confirm button has the focus; a second click is ignored.
  let checkouts = 0;
  await page.route('**/checkout_american', async (route) => {
    checkouts++;
    await route.continue();
  });
  await page.keyboard.press('F4');
  await page.waitForSelector('#confirm-modal.show');
  assert.equal(await page.textContent('#confirm-total'), '70.85');
  await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
  await Promise.all([
    page.waitForURL(/\/receipt_american\/ZV\d{6}$/),
    page.keyboard.press('Enter').then(() => page.click('#confirm-pay', { force: true, noWaitAfter: true }).catch(() => {})),
  ]);
  assert.equal(checkouts, 1);

  const code = page.url().split('/').pop();
  const [receipt] = await server.sql('SELECT subtotal, discount, total, service_type FROM receipt WHERE order_code = ?', [code]);
  assert.deepEqual(receipt, { subtotal: 72.5, discount: 7.25, total: 70.85, service_type: 'american' });
  assert.equal(await page.textContent('#total'), shown.total);
  assert.equal(await page.textContent('#service-type'), 'American Service');
  assert.equal(await page.isVisible('#print-receipt'), true);
  assert.equal(await stockOf(server, tea), 18);
  assert.equal(await stockOf(server, cake), 0);
  assert.deepEqual(errors, []);
});

test('the page fits a phone without sideways scrolling', async () => {
  const { page, errors } = await counterPage(390);
  await page.click('.product-btn[data-name="Kofta"]');
  await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 1);
  assert.equal(await noHorizontalScroll(page), true);
  assert.deepEqual(errors, []);
});
