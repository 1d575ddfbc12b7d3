// Corrections in Chromium: a waiter takes a saved line off a table with the
// manager's password; a manager returns one unit and then cancels a receipt
// from the receipt page, which shows the money after each step.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import {
  addDiscountedReceipt, addProduct, addReceipt, addTables, cartLines, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';
import { tableOrder } from '../lib/pos_pages.mjs';

let server;
let browser;
let cat;
const shots = process.env.POS_SCREENSHOTS; // a folder for the page checks at 390 and 1280 px
const TOO_MANY = /^محاولات كثيرة جدًا، يرجى المحاولة مرة أخرى بعد (\d+) ثانية$/;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  cat = await seedCatalogue(server, 'grill');
  await addTables(server, [1, 2, 3]);
  const admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders', 'can_access_tables_section']);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function shoot(page, name) {
  if (!shots) return;
  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: `${shots}/${name}-${width}.png`, fullPage: true });
  }
}

test('a waiter removes a saved line with the manager\'s name and password', async () => {
  const soup = await addProduct(server, cat, { name: 'Soup', price: 25, stock: 10 });
  await addProduct(server, cat, { name: 'Bread', price: 5, stock: 10 });
  const { context, page, errors } = await signedInPage(browser, server, { username: 'waiter', password: 'pw-waiter' });
  await page.request.post(`${server.baseUrl}/save_cart/2`, {
    data: { cart: [{ product_name: 'Soup', quantity: 3 }, { product_name: 'Bread', quantity: 1 }] },
  });
  assert.equal(await stockOf(server, soup), 7);
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.waitForSelector('#pos-app[data-live="1"]');
  await page.click('.table-card[data-table="2"]');
  await page.waitForSelector('#cart-lines tr[data-product="Soup"] .remove-saved-line');

  // Wrong passwords: refused, nothing removed. Past the free ones the page is told
  // at once how long to wait, without a check.
  const told = [];
  for (let i = 0; i < 5 && !told.some((t) => TOO_MANY.test(t)); i++) {
    await page.click('#cart-lines tr[data-product="Soup"] .remove-saved-line');
    await page.fill('#remove-manager-name', 'boss');
    await page.fill('#remove-manager-password', `guess-${i}`);
    const started = Date.now();
    await page.click('#remove-line-confirm');
    await page.waitForSelector('#pos-alert .alert-danger');
    assert.ok(Date.now() - started < 30_000, `answer ${i + 1} took ${Date.now() - started} ms`);
    told.push(await page.textContent('#pos-alert'));
  }
  assert.equal(told[0], 'كلمة مرور المدير غير صحيحة أو ليس لديه صلاحية إلغاء');
  const wait = Number(TOO_MANY.exec(told.at(-1))?.[1]);
  assert.ok(wait >= 1, told.join(' | '));
  assert.equal((await cartLines(server, 2)).length, 2);
  await new Promise((r) => setTimeout(r, 1000 * wait));

  await page.click('#cart-lines tr[data-product="Soup"] .remove-saved-line');
  await page.fill('#remove-manager-name', 'boss');
  await page.fill('#remove-manager-password', 'pw-boss');
  await shoot(page, 'pos-remove-dialog');
  await page.click('#remove-line-confirm');
  await page.waitForSelector('#cart-lines tr[data-product="Soup"]', { state: 'detached' });
  await page.waitForSelector('#pos-alert .alert-success');
  assert.deepEqual(await page.$$eval('#cart-lines tr', (rows) => rows.map((r) => r.dataset.product)), ['Bread']);
  assert.equal(await stockOf(server, soup), 10);
  assert.equal((await cartLines(server, 2)).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

// The manager's dialog shows the line as this screen saw it; another screen
// changes the line before the confirmation. The page then shows the table as
// stored, the unsaved tap kept, and stock moves by exactly the units removed.
const removalsBesideAnotherScreen = [
  {
    name: 'a removal refused because the line holds fewer than shown',
    table: 3, product: 'Broth', extra: 'Olives', saved: 3, alert: 'danger', left: 1, stock: 7,
    // Two units leave the line meanwhile, without a word to this screen.
    meanwhile: (page, id) => server.sql('UPDATE cart_item SET quantity = 1 WHERE table_number = 3 AND product_id = ?', [id]),
  },
  {
    name: 'a removal of the units shown, one more added by another screen meanwhile',
    table: 4, product: 'Lentil soup', extra: 'Pickles', saved: 2, alert: 'success', left: 1, stock: 9,
    meanwhile: async (page) => {
      const other = await page.request.post(`${server.baseUrl}/save_cart/4`,
        { data: { cart: [{ product_name: 'Lentil soup', quantity: 3, seen_quantity: 2 }] } });
      assert.equal(other.status(), 200);
    },
  },
];
for (const c of removalsBesideAnotherScreen) {
  test(`${c.name}: the page shows the table as stored, unsaved taps kept`, async () => {
    const id = await addProduct(server, cat, { name: c.product, price: 20, stock: 10 });
    await addProduct(server, cat, { name: c.extra, price: 5, stock: 10 });
    const { context, page, errors } = await signedInPage(browser, server);
    await page.request.post(`${server.baseUrl}/save_cart/${c.table}`,
      { data: { cart: [{ product_name: c.product, quantity: c.saved }] } });
    await page.goto(`${server.baseUrl}/POS/pos`);
    await page.waitForSelector('#pos-app[data-live="1"]');
    await page.click(`.table-card[data-table="${c.table}"]`);
    await page.click(`.product-btn[data-name="${c.extra}"]`);
    await page.waitForSelector(`#cart-lines tr[data-product="${c.extra}"]`);
    await page.click(`#cart-lines tr[data-product="${c.product}"] .remove-saved-line`);
    assert.ok((await page.textContent('#remove-line-text')).includes(`${c.product} (${c.saved})`));
    await c.meanwhile(page, id);
    await page.fill('#remove-manager-name', 'boss');
    await page.fill('#remove-manager-password', 'pw-boss');
    await page.click('#remove-line-confirm');
    await page.waitForSelector(`#pos-alert .alert-${c.alert}`);
    const want = [[c.product, c.left, true], [c.extra, 1, false]];
    for (const until = Date.now() + 10_000; Date.now() < until && !isDeepStrictEqual(await tableOrder(page), want);) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(await tableOrder(page), want);
    assert.deepEqual((await cartLines(server, c.table)).map((l) => [l.product_id, l.quantity]), [[id, c.left]]);
    assert.equal(await stockOf(server, id), c.stock);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('a manager returns one unit, then cancels the receipt; each asks first and runs once', async () => {
  const r = await addDiscountedReceipt(server, cat, ['Kofta', 'Salad']);
  const { a, b } = r;
  const lineB = { id: r.B };

  const { context, page, errors } = await signedInPage(browser, server, { username: 'boss', password: 'pw-boss' });
  const posts = [];
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (req.method() === 'POST' && !path.startsWith('/socket.io/')) posts.push(path);
  });
  await page.goto(`${server.baseUrl}/receipt_details/${r.orderCode}`);
  await page.waitForSelector('#corrections');
  await shoot(page, 'receipt-corrections');
  const line = `.correction-line[data-item-id="${lineB.id}"]`;

  // Stepping back changes nothing.
  await page.click(`${line} .return-line`);
  await page.click('#correction-dialog button[value="back"]');
  assert.deepEqual(posts, []);

  await page.click(`${line} .return-line`);
  assert.equal(await page.inputValue('#dialog-quantity'), '3');
  await page.fill('#dialog-quantity', '1');
  await shoot(page, 'receipt-return-dialog');
  await page.click('#dialog-confirm');
  await page.waitForSelector(`${line}[data-status="modified"]`);
  assert.equal(await page.textContent(`${line} .line-state`), 'أُرجع جزء منه — الكمية 2');
  // The line keeps what was sold, with the unit that went back beneath it.
  assert.equal(await page.textContent(`#receipt-lines tr[data-item-id="${lineB.id}"] .line-quantity`), '3');
  assert.equal(await page.textContent(`#receipt-lines tr[data-item-id="${lineB.id}"] .line-corrections`), 'مرتجع 1');
  assert.equal(await page.textContent('#cancelled-amount'), '30.00');
  assert.equal(await page.textContent('#net-total'), '148.00');
  assert.equal(await page.textContent('#total'), '178.00');
  assert.match(await page.textContent('#correction-alert'), /تم إرجاع 1 من Salad إلى المخزون، المبلغ المسترد 30\.00/);
  assert.equal(await stockOf(server, b), 11);

  // While the cancel runs, the other controls stay disabled and a second cancel is never sent.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/cancel_receipt/*', async (route) => { await held; await route.continue(); });
  await page.click('#cancel-receipt');
  await page.click('#dialog-confirm');
  await page.waitForSelector('#corrections[data-busy="1"]');
  assert.equal(await page.isDisabled(`${line} .cancel-line`), true);
  await page.click('#cancel-receipt', { force: true }).catch(() => {});
  release();
  await page.waitForSelector('#cancel-receipt', { state: 'hidden' });
  assert.deepEqual(posts.filter((p) => p.startsWith('/cancel_receipt/')), [`/cancel_receipt/${r.orderCode}`]);
  assert.equal(await page.textContent('#cancelled-amount'), '150.00');
  assert.equal(await page.textContent('#net-total'), '28.00');
  assert.ok(await page.isVisible('#cancelled-stamp'));
  for (const button of await page.$$('.correction-line button')) assert.equal(await button.isVisible(), false);
  assert.deepEqual([await stockOf(server, a), await stockOf(server, b)], [12, 13]);
  await shoot(page, 'receipt-cancelled');
  assert.deepEqual(errors, []);
  await context.close();
});

test('users who may not cancel orders see no correction controls', async () => {
  const r = await addReceipt(server, { subtotal: 10, total: 10, items: [{ name: 'Tea', quantity: 1, price: 10 }] });
  const { context, page } = await signedInPage(browser, server, { username: 'waiter', password: 'pw-waiter' });
  await page.goto(`${server.baseUrl}/receipt_details/${r.orderCode}`);
  await page.waitForSelector('#receipt');
  assert.equal(await page.$('#corrections'), null);
  await context.close();
});
