// The table-service page as waiters use it, on a phone, a tablet and a desktop:
// confirmations, live status, kitchen tickets, the bill before checkout, leaving
// with unsaved lines, and a layout that fits the screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import {
  addProduct, addReceipt, addTables, cartLines, grantFlags, seedCatalogue, signedIn, stockOf,
} from '../lib/pos_fixtures.mjs';
import { tableOrder } from '../lib/pos_pages.mjs';

const VIEWPORTS = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'tablet', width: 800, height: 1280 },
  { name: 'desktop', width: 1280, height: 800 },
];

let server;
let browser;
let admin;
const productIds = {};

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  browser = await launchBrowser();
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server, 'grill');
  for (const [name, fields] of Object.entries({
    Kofta: { price: 40, tax: true },
    Tea: { price: 10 },
    Platter: { price: 101.25 },
    Hookah: { price: 25, type: 'service', stock: 0 },
  })) {
    productIds[name] = await addProduct(server, cat, { name, stock: 500, ...fields });
  }
  for (let i = 1; i <= 12; i++) await addProduct(server, cat, { name: `Dish number ${i} with a long name`, price: i + 0.5, stock: 100 });
  await addTables(server, Array.from({ length: 30 }, (_, i) => i + 1));
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const card = (n) => `.table-card[data-table="${n}"]`;
const product = (name) => `.product-btn[data-name="${name}"]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openScreen(viewport) {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: viewport.width, height: viewport.height });
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.waitForSelector('#pos-app[data-live="1"]');
  return { context, page, errors };
}

/** Brings a panel into view: on a phone through its tab, elsewhere all panels show. */
async function showPanel(page, panel) {
  if (await page.isVisible('#pos-tabs')) await page.click(`.pos-tab[data-view="${panel}"]`);
}

async function pickTable(page, n) {
  await showPanel(page, 'tables');
  await page.click(card(n));
}

async function orderItems(page, names) {
  const before = Number(await page.textContent('#tab-cart-count'));
  await showPanel(page, 'products');
  for (const name of names) await page.click(product(name));
  await page.waitForFunction((n) => document.getElementById('tab-cart-count').textContent === String(n),
    before + names.length);
}

async function clickCartButton(page, id) {
  await showPanel(page, 'cart');
  await page.click(`#${id}`);
}

async function saveOrder(page) {
  await clickCartButton(page, 'save-cart');
  await page.waitForSelector('#pos-alert .alert-success');
}

async function confirmDialog(page, accept) {
  await page.waitForSelector('#pos-confirm[open]');
  await page.click(accept ? '#pos-confirm-ok' : '#pos-confirm-cancel');
  await page.waitForSelector('#pos-confirm:not([open])', { state: 'attached' });
}

const ticketLines = (ticket) => ticket.$$eval('#ticket-lines tr', (rows) =>
  rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())));

for (const [index, viewport] of VIEWPORTS.entries()) {
  // Each width works on tables of its own.
  const table = (n) => index * 10 + n;

  describe(`table service on a ${viewport.name} (${viewport.width} px)`, () => {
    test('ending a table asks first, ignores clicks while it works and keeps its message', async () => {
      const first = await addReceipt(server, { orderCode: `E${index}A`, table: table(1), total: 40 });
      const second = await addReceipt(server, { orderCode: `E${index}B`, table: table(2), total: 15 });
      const { context, page, errors } = await openScreen(viewport);
      const ends = [];
      page.on('request', (r) => { if (r.url().includes('/end_table/')) ends.push(r.url()); });
      await showPanel(page, 'history');
      const row = (code) => `#history-lines tr[data-order-code="${code}"]`;
      await page.waitForSelector(row(second.orderCode));

      // A quick double click opens one confirmation; declining ends nothing.
      await page.dblclick(`${row(first.orderCode)} .end-table`);
      await confirmDialog(page, false);
      await sleep(200);
      assert.deepEqual(ends, []);

      // While the end is under way every end button is disabled.
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/end_table/**', async (route) => { await held; await route.continue(); });
      await page.click(`${row(first.orderCode)} .end-table`);
      await confirmDialog(page, true);
      await page.waitForFunction(() => [...document.querySelectorAll('.end-table')].every((b) => b.disabled));
      await page.click(`${row(second.orderCode)} .end-table`, { force: true }).catch(() => {});
      release();
      await page.waitForSelector(row(first.orderCode), { state: 'detached' });
      await sleep(800); // past the list's own refreshes
      assert.match(await page.textContent('#history-alert .alert-success'), new RegExp(first.orderCode));
      assert.equal(ends.length, 1);
      assert.ok(await page.isVisible(row(second.orderCode)));
      const states = await server.sql('SELECT order_code, statust FROM receipt WHERE order_code IN (?, ?) ORDER BY order_code',
        [first.orderCode, second.orderCode]);
      assert.deepEqual(states.map((s) => s.statust), ['ended', 'active']);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the kitchen gets what was added since this screen last sent the table; the whole order on its own action', async () => {
      const { context, page, errors } = await openScreen(viewport);
      const tickets = [];
      const kinds = [];
      let tabs = 0;
      context.on('request', (r) => { if (r.url().includes('/Receipt/print_kitchen/')) tickets.push(r.url()); });
      context.on('page', () => { tabs++; });
      const send = async (id) => {
        const [ticket] = await Promise.all([context.waitForEvent('page'), clickCartButton(page, id)]);
        await ticket.waitForURL(/\/Receipt\/print_kitchen\//);
        await ticket.waitForSelector('#kitchen-ticket');
        const lines = await ticketLines(ticket);
        kinds.push(await ticket.textContent('#ticket-kind'));
        await ticket.close();
        return lines;
      };
      const n = table(3);
      await pickTable(page, n);
      await orderItems(page, ['Kofta']);
      assert.deepEqual(await send('kitchen-ticket'), [['Kofta', '1']]);
      assert.deepEqual((await cartLines(server, n)).map((l) => l.quantity), [1]); // saved on the way

      // Saved in between: the kitchen still gets the two teas, not the kofta again.
      await orderItems(page, ['Tea', 'Tea']);
      await saveOrder(page);
      assert.deepEqual(await send('kitchen-ticket'), [['Tea', '2']]);

      // Nothing new: no ticket and no blank tab, a word in the page instead.
      const sent = tickets.length;
      const opened = tabs;
      await clickCartButton(page, 'kitchen-ticket');
      await page.waitForSelector('#pos-alert .alert-info');
      assert.equal(await page.textContent('#pos-alert'), 'لا توجد إضافات جديدة للمطبخ');
      await sleep(300);
      assert.equal(tickets.length, sent);
      assert.equal(tabs, opened, 'no tab opens when nothing is new');

      // The screen remembers across a reload of the page.
      await page.reload();
      await page.waitForSelector('#pos-app[data-live="1"]');
      await pickTable(page, n);
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '3');
      await orderItems(page, ['Tea']);
      assert.deepEqual(await send('kitchen-ticket'), [['Tea', '1']]);

      const whole = await send('kitchen-whole');
      assert.deepEqual(whole, [['Kofta', '1'], ['Tea', '3']]);
      // Each ticket says which it is.
      assert.deepEqual(kinds, ['إضافات على الطلب', 'إضافات على الطلب', 'إضافات على الطلب', 'الطلب كاملاً']);
      assert.match(tickets.at(-1), new RegExp(`/Receipt/print_kitchen/${n}$`));
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('a product of a type that moves no stock can be ordered', async () => {
      const { context, page, errors } = await openScreen(viewport);
      const n = table(4);
      await pickTable(page, n);
      await orderItems(page, ['Hookah', 'Hookah']);
      await saveOrder(page);
      assert.deepEqual((await cartLines(server, n)).map((l) => [l.product_id, l.quantity]), [[productIds.Hookah, 2]]);
      assert.equal(await stockOf(server, productIds.Hookah), 0); // none kept, none taken
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the bill with discount and tax is shown as checkout will store it, and checkout asks first', async () => {
      const { context, page, errors } = await openScreen(viewport);
      const n = table(5);
      await pickTable(page, n);
      await orderItems(page, ['Platter', 'Kofta']);
      await showPanel(page, 'cart');
      await page.fill('#discount-percent', '10');
      // 141.25 with 10 % off is 14.125, a tie: it goes away from zero, to 14.13.
      assert.equal(await page.textContent('#cart-subtotal'), '141.25');
      assert.equal(await page.textContent('#cart-discount'), '14.13');
      assert.equal(await page.textContent('#cart-tax'), '5.60');
      const shownTotal = await page.textContent('#cart-total');

      // Declined: nothing is billed (the order is saved on the way).
      await page.click('#checkout');
      await confirmDialog(page, false);
      assert.deepEqual(await server.sql('SELECT id FROM receipt WHERE table_number = ?', [n]), []);

      // Another table starts without the discount.
      await pickTable(page, table(6));
      await showPanel(page, 'cart');
      assert.equal(await page.inputValue('#discount-percent'), '0');
      await pickTable(page, n);
      await showPanel(page, 'cart');
      assert.equal(await page.inputValue('#discount-percent'), '0');
      await page.fill('#discount-percent', '10');

      await page.click('#checkout');
      await page.waitForSelector('#pos-confirm[open]');
      assert.equal(await page.textContent('#confirm-total'), shownTotal);
      await Promise.all([page.waitForURL(/\/receipt_details\//), page.click('#pos-confirm-ok')]);
      const [stored] = await server.sql('SELECT subtotal, discount, total FROM receipt WHERE table_number = ?', [n]);
      assert.equal(stored.discount, 14.13);
      assert.equal(await page.textContent('#total'), shownTotal);
      assert.equal(shownTotal, stored.total.toFixed(2));
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('leaving with unsaved lines asks first; a saved order leaves quietly', async () => {
      const { context, page, errors } = await openScreen(viewport);
      await pickTable(page, table(7));
      await orderItems(page, ['Tea']);
      // Staying is the answer: the page keeps its order.
      const asked = new Promise((resolve) => {
        setTimeout(() => resolve('no question'), 5000);
        page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); });
      });
      await page.evaluate(() => { window.location.href = '/POS/pos'; });
      assert.equal(await asked, 'beforeunload');
      await sleep(300);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#cart-lines tr').length), 1);

      await saveOrder(page);
      let prompted = false;
      page.on('dialog', (d) => { prompted = true; d.accept(); });
      await page.reload();
      await page.waitForSelector('#pos-app[data-live="1"]');
      assert.equal(prompted, false);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the open table tapped again is read anew and keeps its unsaved taps on top, without a question', async () => {
      const { context, page, errors } = await openScreen(viewport);
      const n = table(10);
      await pickTable(page, n);
      await orderItems(page, ['Kofta', 'Tea']);
      // Stored meanwhile without a word to this screen.
      await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, 2, 10)',
        [n, productIds.Tea]);
      const reread = page.waitForResponse((r) => r.url().endsWith(`/get_cart_items/${n}`));
      await pickTable(page, n);
      await reread;
      await sleep(300);
      assert.equal(await page.$('#pos-confirm[open]'), null, 'nothing is asked');
      assert.deepEqual(await tableOrder(page), [['Kofta', 1, false], ['Tea', 3, false]]);
      await saveOrder(page);
      assert.deepEqual((await cartLines(server, n)).map((l) => [l.product_id, l.quantity]).sort((a, b) => a[0] - b[0]),
        [[productIds.Kofta, 1], [productIds.Tea, 3]].sort((a, b) => a[0] - b[0]));
      assert.deepEqual(await tableOrder(page), [['Kofta', 1, true], ['Tea', 3, true]]);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('the page fits the screen: no sideways scrolling, the cart buttons in view, a readable history', async () => {
      await addReceipt(server, { orderCode: `L${index}`, table: table(8), total: 1234.5 });
      const { context, page, errors } = await openScreen(viewport);
      await pickTable(page, table(9));
      await orderItems(page, Array.from({ length: 12 }, (_, i) => `Dish number ${i + 1} with a long name`));
      for (const panel of ['tables', 'products', 'cart', 'history']) {
        await showPanel(page, panel);
        const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scrollWidth <= width, `${panel}: ${scrollWidth} > ${width}`);
      }

      await showPanel(page, 'cart');
      await page.evaluate(() => window.scrollTo(0, 0));
      for (const id of ['save-cart', 'checkout', 'kitchen-ticket', 'kitchen-whole', 'discount-percent']) {
        const reachable = await page.evaluate((el) => {
          const r = document.getElementById(el).getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.top >= 0 && r.bottom <= window.innerHeight && hit !== null && hit.closest(`#${el}`) !== null;
        }, id);
        assert.ok(reachable, `#${id} is out of view`);
      }

      await showPanel(page, 'history');
      const row = `#history-lines tr[data-order-code="L${index}"]`;
      await page.waitForSelector(row);
      const cells = await page.$$eval(`${row} td`, (tds) => tds.map((td) => {
        const r = td.getBoundingClientRect();
        return { text: td.textContent, left: r.left, right: r.right, width: r.width,
          clipped: td.scrollWidth > td.clientWidth + 1, size: parseFloat(getComputedStyle(td).fontSize) };
      }));
      for (const c of cells) {
        assert.ok(c.left >= 0 && c.right <= viewport.width && c.width > 0, `cell "${c.text}" is out of view`);
        assert.ok(!c.clipped && c.size >= 12, `cell "${c.text}" is hard to read`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}

describe('live status of the tables', () => {
  let live;

  before(async () => {
    // One dining table, and open carts under numbers that no table has.
    live = await startServer();
    const cat = await seedCatalogue(live, 'live');
    const tea = await addProduct(live, cat, { name: 'Tea', price: 10, stock: 100 });
    await addTables(live, [0, 1]);
    for (const n of [0, 55, 66]) {
      await live.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, 1, 10)', [n, tea]);
    }
  });
  after(() => live?.stop());

  for (const viewport of VIEWPORTS) {
    test(`unknown numbers add no card, table 0 is never offered, the counts stay true (${viewport.name})`, async () => {
      const { context, page, errors } = await signedInPage(browser, live);
      await page.setViewportSize({ width: viewport.width, height: viewport.height });
      await page.goto(`${live.baseUrl}/POS/pos`);
      await page.waitForSelector('#pos-app[data-live="1"]');
      const cardsShown = () => page.$$eval('.table-card', (cs) => cs.map((c) => c.dataset.table));
      const counts = () => page.evaluate(() => ['occupied', 'available', 'total']
        .map((k) => document.getElementById(`stat-${k}`).textContent));
      assert.deepEqual(await cardsShown(), ['1', '55', '66']);
      assert.deepEqual(await counts(), ['0', '1', '1']);

      const liveAdmin = await signedIn(client, live);
      const socket = io(live.baseUrl, {
        transports: ['websocket'], extraHeaders: { cookie: liveAdmin.jar.header() }, reconnection: false, forceNew: true,
      });
      try {
        await new Promise((resolve, reject) => { socket.once('connection_established', resolve); socket.once('connect_error', reject); });
        // A status asked for a number without lines, and relays naming such numbers.
        assert.equal((await liveAdmin.get('/get_table_status/99')).status, 200);
        await socket.emitWithAck('checkout', { table_number: 77 });
        await socket.emitWithAck('cart_updated', { table_number: 78, cart: [{ product_name: 'Tea', quantity: 9 }] });
        await socket.emitWithAck('cart_updated', { table_number: 0, cart: [] });
        // The server's own count says -1 available; the page counts dining tables.
        assert.equal((await liveAdmin.get('/get_table_statistics')).json().available_tables, -1);
        // A real order on the one table.
        assert.equal((await liveAdmin.postJson('/save_cart/1', { cart: [{ product_name: 'Tea', quantity: 1 }] })).status, 200);
        await page.waitForSelector(`${card(1)}[data-status="occupied"]`);
        await sleep(500);
      } finally {
        socket.disconnect();
      }
      assert.deepEqual(await cardsShown(), ['1', '55', '66']);
      assert.deepEqual(await counts(), ['1', '0', '1']);
      assert.deepEqual(errors, []);
      await context.close();
      await live.sql('DELETE FROM cart_item WHERE table_number = 1');
    });
  }
});
