// On a phone a finger needs 40 px: the order codes of the tables page's
// receipts, the close cross of the purchase edit dialog and the check boxes of
// the forms, with screenshots for looking at them when POS_SCREENSHOTS names a folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';

let server;
let browser;
const shots = process.env.POS_SCREENSHOTS;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'touch');
  await addProduct(server, cat, { name: 'Tea', price: 10, stock: 50 });
  await server.sql('UPDATE user_permission SET can_view_purchase_edit = 1');
  await insertPurchase(server, 'TOUCH-1', {
    supplierId: cat.supplierId, subtotal: 20, total: 20, items: [{ name: 'Tea', quantity: 2, price: 10 }],
  });
  const admin = await signedIn(client, server);
  assert.equal((await admin.postJson('/save_cart/7', { cart: [{ product_name: 'Tea', quantity: 1 }] })).status, 200);
  assert.equal((await admin.postJson('/checkout/7', { discount_percent: 0 })).status, 200);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

/** Elements of the selector that are shown and under 40 px tall or wide. */
const tooSmall = (page, selector) => page.$$eval(selector, (els) => els.flatMap((el) => {
  const r = el.getBoundingClientRect();
  if (!r.width || !r.height || (r.width >= 40 && r.height >= 40)) return [];
  return [`${el.className} ${r.width.toFixed(1)} x ${r.height.toFixed(1)}`];
}));

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: `${shots}/${name}-390.png`, fullPage: true });
}

test('order codes, the edit dialog\'s close cross and check boxes are 40 px on a phone', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 390, height: 844 });

  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.click('.pos-tab[data-view="history"]');
  await page.waitForSelector('#history-lines a');
  assert.deepEqual(await tooSmall(page, '#history-lines a, #history-lines .btn'), [], 'receipts view');
  await shoot(page, 'pos-receipts');

  await page.goto(`${server.baseUrl}/list_purchases`);
  await page.click('tr[data-invoice="TOUCH-1"] .edit-purchase');
  await page.locator('#editModal.show').waitFor();
  await page.waitForSelector('#edit-lines .line-delete');
  // Measured once the dialog has slid into place: mid-slide its boxes sit on fractions of a pixel.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#editModal .modal-dialog')).transform === 'none');
  assert.deepEqual(await tooSmall(page, '#editModal .btn-close, #editModal input[type=checkbox]'), [], 'edit dialog');
  await page.click('#edit-lines .form-check-label'); // the label ticks its box
  assert.equal(await page.isChecked('#edit-lines .line-delete'), true);
  await shoot(page, 'purchase-edit');

  for (const path of ['/settings', '/products-management', '/purchase_products']) {
    await page.goto(server.baseUrl + path);
    assert.deepEqual(await tooSmall(page, 'input[type=checkbox]'), [], path);
    await shoot(page, `checkboxes-${path.slice(1)}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
