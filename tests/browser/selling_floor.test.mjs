// The selling pages as staff with different flags use them, at 390 and 1280 px:
// the discount control only for those allowed, corrections from the counter
// receipt, products that move no stock sold at the counter, F4 on an empty
// cart, the table receipt preview marked as such, the chosen table named where
// a phone user picks products, and tap targets of at least 40 px on phones.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import {
  addProduct, addReceipt, addTables, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let browser;
let cashierApi;
const ids = {};
const shots = process.env.POS_SCREENSHOTS; // a folder for looking at the pages

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'floor');
  ids.tea = await addProduct(server, cat, { name: 'Tea', price: 10, stock: 50 });
  ids.hookah = await addProduct(server, cat, { name: 'Hookah', price: 25, stock: 0, type: 'service' });
  ids.untyped = await addProduct(server, cat, { name: 'Cover charge', price: 5, stock: 0, type: null });
  await addTables(server, [1, 2, 3, 4]);
  await server.sql("INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 10, 1, NOW())");
  const admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  cashierApi = await userWithFlags(client, server, admin, 'cashier',
    ['can_access_tables_section', 'can_cancel_orders', 'can_apply_discounts']);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(who, width, path) {
  const credentials = who === 'admin' ? {} : { username: who, password: 'pw-' + who };
  const { context, page, errors } = await signedInPage(browser, server, credentials);
  await page.setViewportSize({ width, height: 844 });
  await page.goto(server.baseUrl + path);
  return { context, page, errors };
}

async function fits(page, name) {
  const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= width, `${name}: ${scrollWidth} > ${width}`);
  if (shots) await page.screenshot({ path: `${shots}/${name}-${width}.png`, fullPage: true });
}

/** Width and height of every element the selector finds. */
const boxes = (page, selector) => page.$$eval(selector, (els) => els.map((e) => {
  const r = e.getBoundingClientRect();
  return { width: r.width, height: r.height };
}));

function assertTappable(found, what) {
  assert.ok(found.length > 0, `${what}: none found`);
  for (const b of found) assert.ok(b.width >= 40 && b.height >= 40, `${what}: ${b.width} x ${b.height}`);
}

for (const width of [390, 1280]) {
  describe(`selling pages at ${width} px`, () => {
    test('the discount control is offered only to users with the discount flag', async () => {
      for (const [who, offered] of [['waiter', false], ['cashier', true]]) {
        for (const path of ['/POS/pos', '/POS/american_service']) {
          const { context, page, errors } = await open(who, width, path);
          assert.equal(await page.$eval('#discount-row', (e) => !e.hidden), offered, `${who} on ${path}`);
          await fits(page, `discount-${who}-${path.split('/').pop()}`);
          assert.deepEqual(errors, []);
          await context.close();
        }
      }
    });

    test('F4 on an empty counter cart says the cart is empty', async () => {
      const { context, page, errors } = await open('cashier', width, '/POS/american_service');
      await page.keyboard.press('F4');
      await page.waitForSelector('#counter-alert .alert-warning');
      assert.equal(await page.textContent('#counter-alert'), 'الطلب فارغ');
      assert.equal(await page.isVisible('#confirm-modal'), false);
      await fits(page, 'counter-empty-f4');
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the counter sells products whose type moves no stock, as the tables do', async () => {
      const { context, page, errors } = await open('cashier', width, '/POS/american_service');
      for (const name of ['Hookah', 'Cover charge', 'Tea', 'Tea']) await page.click(`.product-btn[data-name="${name}"]`);
      await page.waitForFunction(() => document.getElementById('bar-count').textContent === '4');
      assert.equal(await page.textContent('#counter-alert'), '');
      if (width < 768) {
        // Phones: the cart's buttons are big enough to tap.
        await page.locator('#cart-title').scrollIntoViewIfNeeded();
        assertTappable(await boxes(page, '#cart-lines .btn'), 'counter cart buttons');
      }
      await fits(page, 'counter-cart');

      await page.click(width < 992 ? '#bar-pay' : '#checkout-btn');
      await page.waitForSelector('#confirm-modal.show');
      await Promise.all([page.waitForURL(/\/receipt_american\/ZV\d{6}$/), page.click('#confirm-pay')]);
      const code = page.url().split('/').pop();
      const items = await server.sql(
        'SELECT ri.product_name AS name, ri.quantity FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id ' +
        'WHERE r.order_code = ? ORDER BY ri.id', [code]);
      // In any order: the clicks do not wait for each other's stock question, and a
      // line comes with its first answer.
      assert.deepEqual(items.map((i) => [i.name, i.quantity]).sort(), [['Cover charge', 1], ['Hookah', 1], ['Tea', 2]]);
      assert.equal(await stockOf(server, ids.hookah), 0);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the counter receipt the cashier lands on offers the corrections to users who may cancel orders', async () => {
      const sale = await cashierApi.postJson('/checkout_american', {
        cart: [{ product_id: ids.tea, product_name: 'Tea', quantity: 2, price: 10 }],
        subtotal: 20, discount_amount: 0, final_total: 20,
      });
      assert.equal(sale.status, 200, sale.text);
      const path = sale.json().redirect_url;
      const code = path.split('/').pop();

      const { context, page, errors } = await open('cashier', width, path);
      assert.equal(await page.isVisible('#corrections'), true);
      await fits(page, 'counter-receipt');
      const teaStock = await stockOf(server, ids.tea);
      await page.click('.correction-line[data-name="Tea"] .return-line');
      await page.fill('#dialog-quantity', '1');
      await page.click('#dialog-confirm');
      await page.waitForSelector('#correction-alert .alert-success');
      assert.equal(await stockOf(server, ids.tea), teaStock + 1);
      const [{ status }] = await server.sql('SELECT status FROM receipt WHERE order_code = ?', [code]);
      assert.equal(status, 'partially_cancelled');
      assert.deepEqual(errors, []);
      await context.close();

      // A seller without can_cancel_orders sees the receipt without them.
      const other = await open('waiter', width, path);
      assert.equal(await other.page.isVisible('#receipt'), true);
      assert.equal(await other.page.$('#corrections'), null);
      assert.deepEqual(other.errors, []);
      await other.context.close();
    });

    test('the table receipt preview is marked as a preview, not paid, its order code only a forecast', async () => {
      const table = width < 768 ? 3 : 4;
      const saved = await cashierApi.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Tea', quantity: 2 }] });
      assert.equal(saved.status, 200, saved.text);
      const { context, page, errors } = await open('cashier', width, `/receipt/${table}`);
      assert.equal(await page.isVisible('#preview-stamp'), true);
      assert.match(await page.textContent('#preview-stamp'), /معاينة/);
      assert.equal(await page.textContent('#order-code-label'), 'الرقم المتوقع (غير محجوز)');
      await fits(page, 'receipt-preview');
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the products panel names the chosen table, or asks for one; cart buttons are big enough to tap', async () => {
      const { context, page, errors } = await open('cashier', width, '/POS/pos');
      await page.waitForSelector('#pos-app[data-live="1"]');
      const phone = width < 768;
      if (phone) await page.click('.pos-tab[data-view="products"]');
      assert.equal(await page.isVisible('#order-for'), true);
      assert.match(await page.textContent('#order-for'), /اختر طاولة أولاً/);
      // A product without a table: nothing is added, and the prompt stays where the user looks.
      await page.click('.product-btn[data-name="Tea"]');
      assert.equal(await page.textContent('#tab-cart-count'), '0');
      assert.equal(await page.isVisible('#order-for'), true);
      await fits(page, 'pos-no-table');
      if (phone) {
        await page.click('#order-for .order-for-pick');
        assert.equal(await page.isVisible('#tables-grid'), true);
      }
      await page.click('.table-card[data-table="2"]');
      assert.equal(await page.isVisible('#order-for'), true);
      assert.equal(await page.textContent('#order-for .order-for-table'), 'طاولة 2');
      await page.click('.product-btn[data-name="Tea"]');
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
      if (phone) {
        await page.click('.pos-tab[data-view="cart"]');
        assertTappable(await boxes(page, '#cart-lines .qty-cell .btn'), 'table cart buttons');
      }
      await fits(page, 'pos-table-chosen');
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('report order links are big enough to tap on phones', async () => {
      const code = `RL${width}`;
      await addReceipt(server, {
        orderCode: code, table: 1, subtotal: 10, total: 10, status: 'partially_cancelled', cancelledAmount: 10,
        items: [{ name: 'Tea', quantity: 1, price: 10, status: 'cancelled' }],
      });
      for (const [path, table] of [['/reports/sales', '#receipts'], ['/reports/return-products', '#returned-items']]) {
        const { context, page, errors } = await open('admin', width, path);
        const link = `${table} a[href$="/${code}"]`;
        await page.waitForSelector(link);
        if (width < 768) assertTappable(await boxes(page, link), `${path} order link`);
        await fits(page, `report-links-${path.split('/').pop()}`);
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  });
}
