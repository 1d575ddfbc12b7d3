// Two screens on one table. This screen's read of the table answers late (held
// by route interception) while another screen saves or checks the table out and
// the change is announced live: the late, older answer must not undo it. A
// checkout confirmation open while another screen adds a dish bills what it
// showed, or asks again with the new figures. Writes that never answer hold
// the page for the time limit only.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, launchBrowser, startServer, waitUntil } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { holdNextRead, inView, openTable, openTablesPage, press, shownOrder, steadily } from '../lib/pos_pages.mjs';

let server;
let browser;
let admin;
const ids = {};
const names = {};

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const catalogue = await seedCatalogue(server, 'revisions');
  for (const [name, price] of [['Soup', 17.5], ['Kofta', 18.75], ['Tea', 10], ['Bread', 5]]) {
    ids[name] = await addProduct(server, catalogue, { name, price, stock: 500 });
    names[ids[name]] = name;
  }
  await addTables(server, Array.from({ length: 40 }, (_, i) => i + 1));
  admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders', 'can_access_tables_section']);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tile = (name) => `.product-btn[data-name="${name}"]`;
const card = (n) => `.table-card[data-table="${n}"]`;
const WIDTHS = [390, 1280];
const shots = process.env.POS_SCREENSHOTS; // a folder for looking at the pages

const openPage = (width) => openTablesPage(browser, server, width);

const saveOn = async (n, cart) => {
  const res = await admin.postJson(`/save_cart/${n}`, { cart });
  assert.equal(res.status, 200, res.text);
};

// What another screen does while this one's read is on its way back, and what
// this screen must end showing.
const CHANGES = [
  {
    name: 'another screen saves an addition',
    change: (n) => saveOn(n, [{ product_name: 'Kofta', quantity: 1, seen_quantity: 0 }]),
    want: { order: [['Kofta', 1, true], ['Soup', 1, true]], checkout: true },
  },
  {
    name: 'another screen checks the table out',
    change: async (n) => assert.equal((await admin.postJson(`/checkout/${n}`, {})).status, 200),
    want: { order: [], checkout: false },
  },
];
// How this screen's held read was sent: the open table tapped again, or the
// table opened, left for another and opened again, the first read coming last.
const READS = [
  {
    name: 'the open table tapped again',
    read: async (page, touch, n) => {
      await openTable(page, touch, n);
      const held = await holdNextRead(page, n);
      await press(page, touch, card(n), 'tables');
      return held;
    },
  },
  {
    name: 'another table opened meanwhile and this one again',
    read: async (page, touch, n) => {
      const held = await holdNextRead(page, n);
      await press(page, touch, card(n), 'tables');
      await openTable(page, touch, n + 1);
      return held;
    },
    reopen: (page, touch, n) => openTable(page, touch, n),
  },
];

const LATE_CASES = WIDTHS.flatMap((width, w) => CHANGES.flatMap((change, c) => READS.map((read, r) =>
  ({ width, change, read, table: 1 + 8 * w + 4 * c + 2 * r }))));

for (const { width, change, read, table: n } of LATE_CASES) {
  test(`${width} px, ${read.name}, ${change.name}: the older read answered last leaves the newer state shown`, async () => {
    await saveOn(n, [{ product_name: 'Soup', quantity: 1 }]);
    const { context, page, errors, touch } = await openPage(width);
    const held = await read.read(page, touch, n);
    const late = await held.answered; // the table before the other screen's change
    await change.change(n);
    await read.reopen?.(page, touch, n);
    // The live notice brings the change.
    assert.deepEqual(await steadily(page, change.want), change.want);

    const delivered = page.waitForEvent('requestfinished', { predicate: (r) => r === late });
    held.release();
    await delivered;
    assert.deepEqual(await steadily(page, change.want), change.want);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

const cents = (text) => Math.round(Number(text.replace(/[^0-9.-]/g, '')) * 100);

for (const width of WIDTHS) {
  test(`${width} px: a checkout confirmed after another screen added a dish bills what its confirmation showed`, async () => {
    const n = 20 + (width > 576 ? 1 : 0);
    await saveOn(n, [{ product_name: 'Soup', quantity: 1 }]);
    const { context, page, errors, touch } = await openPage(width);
    await openTable(page, touch, n);
    await press(page, touch, '#checkout', 'cart');
    await page.waitForSelector('#pos-confirm[open]');
    assert.equal(cents(await page.textContent('#confirm-total')), 1750);

    // Another screen adds a dish while the confirmation is open.
    await saveOn(n, [{ product_name: 'Kofta', quantity: 1, seen_quantity: 0 }]);
    await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 2);
    // Confirmed twice in a row at the same spot (a double click or tap): the
    // second must not answer the confirmation that comes back with the new figures.
    const ok = await page.$eval('#pos-confirm-ok', (b) => { const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
    const hit = () => (touch ? page.touchscreen.tap(...ok) : page.mouse.click(...ok));
    await hit();
    await sleep(150);
    await hit();
    await page.waitForFunction(() => document.getElementById('pos-confirm').open &&
      document.querySelector('#pos-confirm-body .table-changed') !== null);
    await sleep(600);
    assert.equal(await page.$eval('#pos-confirm', (d) => d.open), true, 'asked again, not answered by the second click');
    assert.equal((await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = ?', [n]))[0].n, 0,
      'nothing billed on the figures the other screen changed');
    const confirmed = cents(await page.textContent('#confirm-total'));
    assert.equal(confirmed, 3625);
    if (shots) await page.screenshot({ path: `${shots}/checkout-asked-again-${width}.png` });
    await Promise.all([page.waitForURL(/\/receipt_details\//), page.click('#pos-confirm-ok')]);
    const [receipt] = await server.sql('SELECT total FROM receipt WHERE table_number = ?', [n]);
    assert.equal(Math.round(receipt.total * 100), confirmed);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

/** Every "حذف" button of the order, whether it may be tapped. */
const removeButtons = (page) => page.$$eval('#cart-lines .remove-saved-line', (bs) => bs.map((b) => !b.disabled));

// A write whose request never answers (a phone that left the network): after
// the time limit the page says so, reads the table, and every button, table and
// tap works again.
const NEVER_ANSWERED = [
  {
    name: 'a manager\'s removal',
    route: '**/delete_saved_product',
    start: async (page, touch) => {
      await press(page, touch, '#cart-lines tr[data-product="Bread"] .remove-saved-line', 'cart');
      await page.fill('#remove-manager-name', 'boss');
      await page.fill('#remove-manager-password', 'pw-boss');
      await page.click('#remove-line-confirm');
    },
    lost: '#pos-alert .alert-danger',
  },
  {
    name: 'a checkout',
    route: '**/checkout/**',
    start: async (page, touch) => {
      await press(page, touch, '#checkout', 'cart');
      await page.waitForSelector('#pos-confirm[open]');
      await page.click('#pos-confirm-ok');
    },
    lost: '.sale-note[data-note^="checkout-lost"]',
  },
];

for (const width of WIDTHS) {
  for (const [i, write] of NEVER_ANSWERED.entries()) {
    test(`${width} px, ${write.name} that never answers holds the page for the time limit only`, async () => {
      const n = 24 + 4 * i + (width > 576 ? 2 : 0);
      await saveOn(n, [{ product_name: 'Soup', quantity: 1 }, { product_name: 'Bread', quantity: 1 }]);
      const { context, page, errors, touch } = await openPage(width);
      await openTable(page, touch, n);
      const sent = [];
      await page.route(write.route, (route) => { sent.push(route.request()); }); // never answered
      await write.start(page, touch);
      await waitUntil(() => sent.length > 0);
      // Meanwhile another table is tapped: it opens once the write has ended.
      await press(page, touch, card(n + 1), 'tables');
      const read = page.waitForResponse((r) => r.url().endsWith(`/get_cart_items/${n}`), { timeout: 40_000 });
      await page.waitForSelector(write.lost, { timeout: 40_000 });
      await read; // the table was read after the time limit
      if (shots) await page.screenshot({ path: `${shots}/never-answered-${i}-${width}.png` });
      assert.equal(sent.length, 1, 'the write is not sent again by the page');
      // The waiter goes back to the table: every button works and a tap counts.
      await page.waitForFunction((t) => document.getElementById('selected-table').textContent === `طاولة ${t}`, n + 1);
      await openTable(page, touch, n);
      assert.deepEqual(await removeButtons(page), [true, true]);
      await press(page, touch, tile('Tea'), 'products');
      await page.waitForFunction(() => document.querySelector('#cart-lines tr[data-product="Tea"]') !== null);
      assert.deepEqual(await shownOrder(page), {
        order: [['Bread', 1, true], ['Soup', 1, true], ['Tea', 1, false]], checkout: true,
      });
      assert.deepEqual((await cartLines(server, n)).map((l) => [names[l.product_id], l.quantity]).sort(),
        [['Bread', 1], ['Soup', 1]]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}

for (const width of WIDTHS) {
  test(`${width} px, the end of a table that never answers holds the end buttons for the time limit only`, async () => {
    const codes = [];
    for (const n of [32 + (width > 576 ? 2 : 0), 33 + (width > 576 ? 2 : 0)]) {
      await saveOn(n, [{ product_name: 'Tea', quantity: 1 }]);
      const res = await admin.postJson(`/checkout/${n}`, {});
      assert.equal(res.status, 200, res.text);
      codes.push(res.json().redirect_url.split('/').pop());
    }
    const { context, page, errors, touch } = await openPage(width);
    const row = (code) => `#history-lines tr[data-order-code="${code}"]`;
    await page.waitForSelector(row(codes[1]), { state: 'attached' });
    const sent = [];
    await page.route('**/end_table/**', (route) => { sent.push(route.request()); }); // never answered
    await press(page, touch, `${row(codes[0])} .end-table`, 'history');
    await page.click('#pos-confirm-ok');
    await waitUntil(() => sent.length > 0);
    // The page says so and reads the list again after the time limit.
    await Promise.all([
      page.waitForSelector('#history-alert .alert-danger', { timeout: 40_000 }),
      page.waitForResponse((r) => r.url().endsWith('/get_checkout_history'), { timeout: 40_000 }),
    ]);
    assert.match(await page.textContent('#history-alert'), new RegExp(`لا يُعرف إن انتهت`));
    assert.equal(await inView(page, '#history-alert .alert-danger'), true, 'the unknown outcome is said in view');
    if (shots) await page.screenshot({ path: `${shots}/end-never-answered-${width}.png` });
    // Both receipts are still open: their end buttons work, and the other one ends.
    for (const code of codes) assert.equal(await page.isEnabled(`${row(code)} .end-table`), true, code);
    await page.unroute('**/end_table/**');
    await press(page, touch, `${row(codes[1])} .end-table`);
    await page.click('#pos-confirm-ok');
    await page.waitForSelector(row(codes[1]), { state: 'detached' });
    assert.equal(sent.length, 1, 'the end is not sent again by the page');
    assert.deepEqual(errors, []);
    await context.close();
  });
}

for (const width of WIDTHS) {
  test(`${width} px, the end of a table carried out and answered 502 is not known until the list is read: the row goes once a read shows it`, async () => {
    const n = 36 + (width > 576 ? 1 : 0);
    await saveOn(n, [{ product_name: 'Tea', quantity: 1 }]);
    const res = await admin.postJson(`/checkout/${n}`, {});
    assert.equal(res.status, 200, res.text);
    const code = res.json().redirect_url.split('/').pop();
    const { context, page, errors, touch } = await openPage(width);
    const row = `#history-lines tr[data-order-code="${code}"]`;
    await page.waitForSelector(row, { state: 'attached' });
    // Ended by the server, answered as a failure on the way back (a proxy's).
    await page.route('**/end_table/**', async (route) => {
      await route.fetch();
      await route.fulfill({ status: 502, json: { error: 'Bad Gateway' } });
    });
    await press(page, touch, `${row} .end-table`, 'history');
    await page.click('#pos-confirm-ok');
    await page.waitForSelector(row, { state: 'detached', timeout: 20_000 });
    await page.waitForSelector('#history-alert .alert-success');
    assert.match(await page.textContent('#history-alert'), new RegExp(`تم إنهاء الطاولة ${n}`));
    assert.equal(await inView(page, '#history-alert .alert-success'), true, 'the outcome is said in view');
    const [stored] = await server.sql('SELECT statust FROM receipt WHERE order_code = ?', [code]);
    assert.equal(stored.statust, 'ended');
    assert.deepEqual(errors, []);
    await context.close();
  });
}
