// A read of a table that answers late, after this screen saved the table: the
// open table tapped again, another table opened, a removal's read and a live
// update's read. The late answer holds the table as it was before the save;
// the page must end showing the table as stored, its unsaved taps on top, and
// the next save must add exactly what was tapped.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { client, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { holdNextRead, openTable, press, shownOrder, steadily } from '../lib/pos_pages.mjs';
import { openScreen } from '../lib/realtime_screens.mjs';

let server;
let browser;
let admin;
const ids = {};
const names = {};
const sockets = new Set();

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const catalogue = await seedCatalogue(server, 'late');
  for (const name of ['Tea', 'Lemon', 'Kofta', 'Soup', 'Bread']) {
    ids[name] = await addProduct(server, catalogue, { name, price: 10, stock: 500 });
    names[ids[name]] = name;
  }
  await addTables(server, Array.from({ length: 20 }, (_, i) => i + 1));
  admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders', 'can_access_tables_section']);
});
after(async () => {
  for (const socket of sockets) socket.disconnect();
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tile = (name) => `.product-btn[data-name="${name}"]`;
const card = (n) => `.table-card[data-table="${n}"]`;

/** The table's stored lines by name, [name, quantity], sorted. */
const stored = async (n) => (await cartLines(server, n)).map((l) => [names[l.product_id], l.quantity]).sort();

/** Polls `read` until it deep-equals `want`, for 20 s at most; resolves to the last value read. */
async function settle(read, want) {
  let got = await read();
  for (const until = Date.now() + 20_000; Date.now() < until && !isDeepStrictEqual(got, want); got = await read()) {
    await sleep(100);
  }
  return got;
}

async function tapTiles(page, touch, tiles) {
  const count = Number(await page.textContent('#tab-cart-count'));
  for (const name of tiles) await press(page, touch, tile(name), 'products');
  await page.waitForFunction((want) => document.getElementById('tab-cart-count').textContent === want,
    String(count + tiles.length));
}

// Each route that reads a table: `first` is stored before the page opens,
// `start` opens the page's table, `read` sends the read that is held, `tapsFirst`
// taps the tiles before that read rather than after it, `removed` is the line
// the read follows the removal of, `unsaved` is tapped after the save, before
// the late answer arrives.
const ROUTES = [
  {
    name: 'the open table tapped again',
    first: [], tapsFirst: true, unsaved: [],
    start: (page, touch, n) => openTable(page, touch, n),
    read: (page, touch, n) => press(page, touch, card(n), 'tables'),
  },
  {
    name: 'another table opened',
    first: [], unsaved: [],
    start: (page, touch, n) => openTable(page, touch, n + 1),
    read: (page, touch, n) => press(page, touch, card(n), 'tables'),
  },
  {
    name: 'a saved line removed with the manager\'s password',
    first: [['Bread', 1], ['Soup', 2]], removed: 'Bread', unsaved: ['Kofta'],
    start: (page, touch, n) => openTable(page, touch, n),
    read: async (page, touch) => {
      await press(page, touch, '#cart-lines tr[data-product="Bread"] .remove-saved-line', 'cart');
      await page.fill('#remove-manager-name', 'boss');
      await page.fill('#remove-manager-password', 'pw-boss');
      await page.click('#remove-line-confirm');
    },
    // The removal's own live update takes the line off the page before anything is tapped.
    afterRead: (page) => page.waitForSelector('#cart-lines tr[data-product="Bread"]', { state: 'detached' }),
  },
  {
    name: 'a live update from another screen',
    first: [['Soup', 1]], unsaved: ['Kofta'],
    start: (page, touch, n) => openTable(page, touch, n),
    read: async (page, touch, n) => {
      const { socket } = await openScreen(server, admin, ['websocket'], sockets);
      socket.emit('cart_updated', { table_number: n }); // a relay: the page reads the table itself
    },
  },
];

const CASES = [390, 1280].flatMap((width, w) => ROUTES.map((route, r) => ({ ...route, width, table: 1 + 10 * w + 2 * r })));

for (const c of CASES) {
  test(`${c.width} px, ${c.name}: a read answered after a save leaves the saved order shown, unsaved taps on top`, async () => {
    const touch = c.width < 576;
    const n = c.table;
    if (c.first.length) {
      const res = await admin.postJson(`/save_cart/${n}`,
        { cart: c.first.map(([name, quantity]) => ({ product_name: name, quantity })) });
      assert.equal(res.status, 200);
    }
    const { context, page, errors } = await signedInPage(browser, server, {
      contextOptions: { viewport: { width: c.width, height: 844 }, hasTouch: touch, isMobile: touch },
    });
    page.on('dialog', (d) => d.accept());
    await page.goto(`${server.baseUrl}/POS/pos`);
    await page.waitForSelector('#pos-app[data-live="1"]');
    await c.start(page, touch, n);
    if (c.tapsFirst) await tapTiles(page, touch, ['Tea', 'Lemon']);

    const held = await holdNextRead(page, n);
    await c.read(page, touch, n);
    const late = await held.answered; // the table as it was before the save, on its way back
    await c.afterRead?.(page);
    if (!c.tapsFirst) await tapTiles(page, touch, ['Tea', 'Lemon']);
    await press(page, touch, '#save-cart', 'cart');
    await page.waitForSelector('#pos-alert .alert-success');
    const saved = [...c.first.filter(([name]) => name !== c.removed), ['Lemon', 1], ['Tea', 1]].sort();
    assert.deepEqual(await settle(() => stored(n), saved), saved);
    if (c.unsaved.length) await tapTiles(page, touch, c.unsaved);

    const delivered = page.waitForEvent('requestfinished', { predicate: (r) => r === late });
    held.release();
    await delivered;
    const want = {
      order: [...saved.map(([name, quantity]) => [name, quantity, true]), ...c.unsaved.map((name) => [name, 1, false])].sort(),
      checkout: true,
    };
    assert.deepEqual(await steadily(page, want), want);

    // One more tea, saved: exactly the units tapped are added.
    await tapTiles(page, touch, ['Tea']);
    await press(page, touch, '#save-cart', 'cart');
    const after = saved.map(([name, quantity]) => [name, name === 'Tea' ? quantity + 1 : quantity])
      .concat(c.unsaved.map((name) => [name, 1])).sort();
    assert.deepEqual(await settle(() => stored(n), after), after);
    const savedOrder = { order: after.map(([name, quantity]) => [name, quantity, true]), checkout: true };
    assert.deepEqual(await steadily(page, savedOrder), savedOrder);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
