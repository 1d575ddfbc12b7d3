// The dialogs of the selling pages under a double click (desktop) and a double
// tap (phone): the dialog closes on the first, and the second must not reach
// the product tile lying beneath its button. Whatever happens, the receipt
// holds only what was chosen. Also: tiles show the cents that checkout charges.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, grantFlags, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let browser;
let admin;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'dialogs');
  for (const [name, price] of [['Soup', 25], ['Bread', 5], ['Bait', 31.25], ['Odd', 2.675], ['Round', 9.995]]) {
    await addProduct(server, cat, { name, price, stock: 1000 });
  }
  await addTables(server, Array.from({ length: 20 }, (_, i) => i + 1));
  await grantFlags(server, 'admin', ['can_apply_discounts']);
  admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders', 'can_access_tables_section']);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const MODES = [
  { name: 'desktop double click', width: 1280, touch: false, firstTable: 1 },
  { name: 'phone double tap', width: 390, touch: true, firstTable: 11 },
];

async function open(mode, path) {
  const contextOptions = { viewport: { width: mode.width, height: 844 }, hasTouch: mode.touch, isMobile: mode.touch };
  const { context, page, errors } = await signedInPage(browser, server, { contextOptions });
  await page.goto(server.baseUrl + path);
  return { context, page, errors };
}

// Clicks or taps like a person: the phone taps.
function hit(page, mode, selector) {
  return mode.touch ? page.tap(selector) : page.click(selector);
}

// One tap, or one press and release of the mouse's button, at x, y, stamped `at` (ms
// since the epoch) as a device stamps its input when it is made: a busy machine may
// deliver it later, and the page's own times (event.timeStamp) still say when it was made.
function stampedHit(cdp, mode, x, y, at, clickCount) {
  const [down, up] = [at / 1000, (at + 30) / 1000];
  return Promise.all(mode.touch
    ? [cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }], timestamp: down }),
      cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [], timestamp: up })]
    : [cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount, timestamp: down }),
      cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount, timestamp: up })]);
}

// Lays the product tile "Bait" over the button, under the dialog, and gives the
// button a double click or a double tap, its hits made `gapMs` apart as the page
// times them, however late a busy machine delivers the second. The tile then goes,
// so it cannot take a later click of the test. `longTask` ({ at, ms }): a busy
// screen, whose page runs a long task from `at` ms after the first hit, so that a
// second hit made meanwhile is handled only when it ends.
async function doubleHitOverBait(page, mode, selector, { gapMs = 200, longTask = null } = {}) {
  const box = await page.locator(selector).boundingBox();
  await page.evaluate((b) => {
    const bait = document.querySelector('.product-btn[data-name="Bait"]');
    document.body.append(bait);
    Object.assign(bait.style, {
      position: 'fixed', zIndex: 1, left: `${b.x - 20}px`, top: `${b.y - 20}px`,
      width: `${b.width + 40}px`, height: `${b.height + 40}px`,
    });
  }, box);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const cdp = await page.context().newCDPSession(page);
  // An unhurried double click, within the half second that systems allow it.
  if (!mode.touch) await page.mouse.move(x, y);
  const first = Date.now() - 50;
  await stampedHit(cdp, mode, x, y, first, 1);
  if (longTask) {
    await page.evaluate(({ at, ms }) => setTimeout(() => {
      for (const end = performance.now() + ms; performance.now() < end;); // the page is busy
    }, at), longTask);
  }
  await page.waitForTimeout(gapMs);
  // Its press and release both sent at once: the button is let go while the page is still busy.
  await stampedHit(cdp, mode, x, y, first + gapMs, 2);
  await cdp.detach().catch(() => {}); // a hit that left the page ends the session itself
  // Time for a click that the gesture makes after the taps themselves.
  await page.waitForTimeout(300);
  await page.evaluate(() => document.querySelector('.product-btn[data-name="Bait"]')?.remove());
}

async function receiptLines(url) {
  const code = new URL(url).pathname.split('/').pop();
  const rows = await server.sql(
    'SELECT ri.product_name AS name, ri.quantity FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id ' +
    'WHERE r.order_code = ? ORDER BY ri.id', [code]);
  return rows.map((r) => [r.name, r.quantity]);
}

// ---------------------------------------------------------------- table service

async function saveCart(table, lines) {
  const res = await admin.postJson(`/save_cart/${table}`,
    { cart: lines.map(([product_name, quantity]) => ({ product_name, quantity })) });
  assert.equal(res.status, 200, res.text);
}

async function openTable(mode, table) {
  const screen = await open(mode, '/POS/pos');
  await screen.page.waitForSelector('#pos-app[data-live="1"]');
  await hit(screen.page, mode, `.table-card[data-table="${table}"]`);
  await screen.page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length > 0);
  return screen;
}

async function showPanel(page, mode, view) {
  if (mode.touch) await hit(page, mode, `.pos-tab[data-view="${view}"]`);
}

// Checks the selected table out through the page; resolves to the receipt's lines.
async function checkOut(page, mode) {
  await showPanel(page, mode, 'cart');
  await hit(page, mode, '#checkout');
  await page.waitForSelector('#pos-confirm[open]');
  await Promise.all([page.waitForURL(/\/receipt_details\//), hit(page, mode, '#pos-confirm-ok')]);
  return receiptLines(page.url());
}

async function askRemoval(page, mode, product, password) {
  await showPanel(page, mode, 'cart');
  await hit(page, mode, `#cart-lines tr[data-product="${product}"] .remove-saved-line`);
  await page.fill('#remove-manager-name', 'boss');
  await page.fill('#remove-manager-password', password);
}

const TABLE_CASES = [
  ['removing a saved line: "حذف وإعادة للمخزون"', async (page, mode) => {
    await askRemoval(page, mode, 'Soup', 'pw-boss');
    await doubleHitOverBait(page, mode, '#remove-line-confirm');
    await page.waitForSelector('#pos-alert .alert-success');
    return [['Bread', 1]];
  }],
  ['removing a saved line, refused: "حذف وإعادة للمخزون"', async (page, mode) => {
    await askRemoval(page, mode, 'Soup', 'wrong');
    await doubleHitOverBait(page, mode, '#remove-line-confirm');
    await page.waitForSelector('#pos-alert .alert-danger');
    return [['Soup', 1], ['Bread', 1]];
  }],
  ['removing a saved line: "تراجع"', async (page, mode) => {
    await askRemoval(page, mode, 'Soup', '');
    await doubleHitOverBait(page, mode, '#remove-line-dialog button[value="back"]');
    return [['Soup', 1], ['Bread', 1]];
  }],
  ['an unsaved order: "انتقال دون حفظ"', async (page, mode, table) => {
    // The order of the table before is changed and not saved; the next table is opened.
    await showPanel(page, mode, 'products');
    await hit(page, mode, '.product-btn[data-name="Soup"]');
    await showPanel(page, mode, 'tables');
    await hit(page, mode, `.table-card[data-table="${table + 100}"]`);
    await page.waitForSelector('#pos-confirm[open]');
    await doubleHitOverBait(page, mode, '#pos-confirm-ok');
    await page.waitForFunction((t) => document.getElementById('selected-table').textContent === `طاولة ${t}`,
      table + 100);
    await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length > 0);
    return [['Bread', 2]];
  }],
  ['checkout: "إلغاء", then checking out', async (page, mode) => {
    await showPanel(page, mode, 'cart');
    await hit(page, mode, '#checkout');
    await page.waitForSelector('#pos-confirm[open]');
    await doubleHitOverBait(page, mode, '#pos-confirm-cancel');
    return [['Soup', 1], ['Bread', 1]];
  }],
  ['checkout on a busy screen, the second hit handled late: "إلغاء", then checking out', async (page, mode) => {
    await showPanel(page, mode, 'cart');
    await hit(page, mode, '#checkout');
    await page.waitForSelector('#pos-confirm[open]');
    await doubleHitOverBait(page, mode, '#pos-confirm-cancel', { gapMs: 150, longTask: { at: 0, ms: 900 } });
    return [['Soup', 1], ['Bread', 1]];
  }],
  ['ending a checked-out table: "إنهاء الطاولة"', async (page, mode) => {
    await showPanel(page, mode, 'history');
    await page.waitForSelector('#history-lines .end-table');
    await hit(page, mode, '#history-lines .end-table');
    await page.waitForSelector('#pos-confirm[open]');
    await doubleHitOverBait(page, mode, '#pos-confirm-ok');
    await page.waitForSelector('#history-alert .alert-success');
    return [['Soup', 1], ['Bread', 1]];
  }],
];

for (const mode of MODES) {
  describe(`table service, ${mode.name}`, () => {
    test('no dialog button hands the gesture to the tile beneath; checkout bills what was chosen', async () => {
      // A table already checked out, for the history's "end" button.
      await saveCart(mode.firstTable + 50, [['Bread', 1]]);
      assert.equal((await admin.postJson(`/checkout/${mode.firstTable + 50}`, { discount_percent: 0 })).status, 200);

      const wrong = [];
      for (const [index, [name, run]] of TABLE_CASES.entries()) {
        const table = mode.firstTable + index;
        await saveCart(table, [['Soup', 1], ['Bread', 1]]);
        await saveCart(table + 100, [['Bread', 2]]);
        const { context, page, errors } = await openTable(mode, table);
        const expected = await run(page, mode, table);
        const billed = await checkOut(page, mode);
        if (!isDeepStrictEqual(billed, expected)) wrong.push({ name, billed, expected });
        assert.deepEqual(errors, [], name);
        await context.close();
      }
      assert.deepEqual(wrong, []);
    });

    test('the checkout\'s "تأكيد الدفع" bills what was chosen', async () => {
      const table = mode.firstTable + 9;
      await saveCart(table, [['Soup', 1]]);
      const { context, page, errors } = await openTable(mode, table);
      await showPanel(page, mode, 'cart');
      await hit(page, mode, '#checkout');
      await page.waitForSelector('#pos-confirm[open]');
      await Promise.all([page.waitForURL(/\/receipt_details\//), doubleHitOverBait(page, mode, '#pos-confirm-ok')]);
      assert.deepEqual(await receiptLines(page.url()), [['Soup', 1]]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  });

  // ---------------------------------------------------------------- counter service

  describe(`counter service, ${mode.name}`, () => {
    const payButton = mode.width < 992 ? '#bar-pay' : '#checkout-btn';

    async function counterWithBread() {
      const screen = await open(mode, '/POS/american_service');
      await hit(screen.page, mode, '.product-btn[data-name="Bread"]');
      await screen.page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
      await hit(screen.page, mode, payButton);
      // Shown and still: the page puts the focus on the payment once the dialog has slid in.
      await screen.page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
      return screen;
    }

    test('stepping back from the payment dialog hands no gesture to the tile beneath', async () => {
      // Slow enough that the fading dialog and its backdrop have gone; and on a
      // busy screen, whose page is held from the dialog's end until well after
      // the second hit (the half second counts from when the hits were made).
      for (const [button, hits] of [['#confirm-modal .modal-footer [data-bs-dismiss]', { gapMs: 400 }],
        ['#confirm-modal .btn-close', { gapMs: 400 }],
        ['#confirm-modal .btn-close', { gapMs: 400, longTask: { at: 350, ms: 800 } }]]) {
        const { context, page, errors } = await counterWithBread();
        await doubleHitOverBait(page, mode, button, hits);
        await page.waitForSelector('#confirm-modal', { state: 'hidden' });
        assert.equal(await page.textContent('#bar-count'), '1', button);
        await hit(page, mode, payButton);
        await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
        await Promise.all([page.waitForURL(/\/receipt_american\//), hit(page, mode, '#confirm-pay')]);
        assert.deepEqual(await receiptLines(page.url()), [['Bread', 1]], button);
        assert.deepEqual(errors, [], button);
        await context.close();
      }
    });

    test('"تأكيد الدفع وطباعة الفاتورة" bills what was chosen', async () => {
      const { context, page, errors } = await counterWithBread();
      await Promise.all([page.waitForURL(/\/receipt_american\//), doubleHitOverBait(page, mode, '#confirm-pay')]);
      assert.deepEqual(await receiptLines(page.url()), [['Bread', 1]]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}

test('tiles show the price in the cents that checkout charges, on both selling pages', async () => {
  const { context, page, errors } = await open(MODES[0], '/POS/pos');
  for (const path of ['/POS/pos', '/POS/american_service']) {
    await page.goto(server.baseUrl + path);
    for (const [name, shown] of [['Odd', '2.68'], ['Round', '10.00'], ['Bait', '31.25']]) {
      const text = await page.textContent(`.product-btn[data-name="${name}"]`);
      assert.equal(text.replace(name, '').trim(), shown, `${name} on ${path}`);
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a discount typed in Arabic-Indic digits is read as its number and billed', async () => {
  await saveCart(40, [['Soup', 2]]);
  const { context, page, errors } = await openTable(MODES[0], 40);
  await page.fill('#discount-percent', '١٠');
  assert.equal(await page.textContent('#cart-discount'), '5.00');
  assert.equal(await page.$eval('#discount-percent', (e) => e.classList.contains('is-invalid')), false);
  await checkOut(page, MODES[0]);
  const code = new URL(page.url()).pathname.split('/').pop();
  const [receipt] = await server.sql('SELECT subtotal, discount, total FROM receipt WHERE order_code = ?', [code]);
  assert.deepEqual(receipt, { subtotal: 50, discount: 5, total: 45 });
  assert.deepEqual(errors, []);
  await context.close();
});
