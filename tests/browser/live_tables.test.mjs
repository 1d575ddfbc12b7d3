// The tables page and its live channel: a save answered while the channel is
// down and the read after it fails, a manager's removal or a checkout whose
// answer comes or is lost while the channel is down and the reads after it
// fail, or that waits behind the table's lock past the page's wait for its
// answer, tables that other screens changed before
// the channel connected, and a screen that relays a table's change hundreds of
// times a second.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import mysql from 'mysql2/promise';
import { io } from 'socket.io-client';
import { client, launchBrowser, startServer, testDbSettings, waitUntil } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { inView, openTable, openTablesPage, press, shownOrder, steadily } from '../lib/pos_pages.mjs';

let server;
let browser;
let admin;
let relayer; // a tables-section account whose screen relays in a loop
let waiter;  // another waiter, saving over HTTP
const names = {}; // product id -> name
const sockets = new Set();

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const catalogue = await seedCatalogue(server, 'live');
  for (const name of ['Soup', 'Kofta', 'Tea']) {
    names[await addProduct(server, catalogue, { name, price: 10, stock: 100_000 })] = name;
  }
  await addTables(server, Array.from({ length: 40 }, (_, i) => i + 1));
  admin = await signedIn(client, server);
  relayer = await userWithFlags(client, server, admin, 'relayer', ['can_access_tables_section']);
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders']);
});
after(async () => {
  for (const socket of sockets) socket.disconnect();
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tile = (name) => `.product-btn[data-name="${name}"]`;
const WIDTHS = [390, 1280];
const shots = process.env.POS_SCREENSHOTS; // a folder for looking at the pages

const openPage = (width, options) => openTablesPage(browser, server, width, options);

const saveOn = async (visitor, n, cart) => {
  const res = await visitor.postJson(`/save_cart/${n}`, { cart });
  assert.equal(res.status, 200, res.text);
};

/** Each table's word on its card, and whether the count of taken tables above them agrees with the cards. */
const cardWords = (page, numbers) => page.evaluate((ns) => ({
  cards: Object.fromEntries(ns.map((n) => [n,
    document.querySelector(`.table-card[data-table="${n}"] .table-state`)?.textContent])),
  counted: Number(document.getElementById('stat-occupied').textContent) ===
    Array.from(document.querySelectorAll('.table-card[data-listed="1"] .table-state'))
      .filter((s) => s.textContent === 'مشغولة').length,
}), numbers.map(String));

// How the read that follows a save fails.
const FAILED_READS = [
  { name: 'answered 503', answer: (route) => route.fulfill({ status: 503, json: { error: 'busy' } }) },
  { name: 'dropped', answer: (route) => route.abort('connectionreset') },
];

for (const [w, width] of WIDTHS.entries()) {
  for (const [f, failed] of FAILED_READS.entries()) {
    test(`${width} px: with the live channel refused, a save whose next read is ${failed.name} keeps the saved line`, async () => {
      const n = 1 + 2 * w + f;
      const { context, page, errors, touch } = await openPage(width, {
        live: false,
        beforeLoad: (p) => p.route('**/socket.io/**', (route) => route.abort('connectionrefused')),
      });
      await openTable(page, touch, n);
      await press(page, touch, tile('Soup'), 'products');
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
      await page.route(`**/get_cart_items/${n}`, failed.answer);
      await press(page, touch, '#save-cart', 'cart');
      await page.waitForSelector('#pos-alert .alert-success');
      const want = { order: [['Soup', 1, true]], checkout: true };
      assert.deepEqual(await steadily(page, want), want);
      assert.deepEqual(await cardWords(page, [n]), { cards: { [n]: 'مشغولة' }, counted: true });
      assert.deepEqual((await cartLines(server, n)).map((l) => [names[l.product_id], l.quantity]), [['Soup', 1]]);
      if (shots) await page.screenshot({ path: `${shots}/save-read-${failed.name.split(' ')[0]}-${width}.png` });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}

const removeKofta = async (page, touch) => {
  await press(page, touch, '#cart-lines tr[data-product="Kofta"] .remove-saved-line', 'cart');
  await page.fill('#remove-manager-name', 'boss');
  await page.fill('#remove-manager-password', 'pw-boss');
  await page.click('#remove-line-confirm');
};
const checkOut = async (page, touch) => {
  await press(page, touch, '#checkout', 'cart');
  await page.waitForSelector('#pos-confirm[open]');
  await page.click('#pos-confirm-ok');
};
// How the write's answer comes back: whole, or lost on its way (the write reaches the server and is stored).
const answered = (route) => route.continue();
const answerLost = async (route) => { await route.fetch(); await route.abort('connectionreset'); };
// Stored, and answered as a failure (a proxy's or the server's after its commit).
const answer502 = async (route) => { await route.fetch(); await route.fulfill({ status: 502, json: { error: 'Bad Gateway' } }); };

// A write to a table holding a soup and a kofta, made with the live channel
// refused and the reads of the table failing after it: what the table holds
// once it is stored, and how the page must show it.
const LEFT_BY_REMOVAL = { stored: [['Soup', 1]], shown: { order: [['Soup', 1, true]], checkout: true }, card: 'مشغولة' };
const WRITES = [
  { name: 'a manager\'s removal answered', write: removeKofta, route: '**/delete_saved_product', answer: answered, ...LEFT_BY_REMOVAL },
  {
    name: 'a manager\'s removal whose answer is lost', write: removeKofta, route: '**/delete_saved_product',
    answer: answerLost, lost: 'removal-lost', ...LEFT_BY_REMOVAL,
  },
  ...[['whose answer is lost', answerLost], ['stored and answered 502', answer502]].map(([how, answer]) => ({
    name: `a checkout ${how}`, write: checkOut, route: '**/checkout/**', answer, lost: 'checkout-lost',
    stored: [], shown: { order: [], checkout: false }, card: 'متاحة',
  })),
];
const UNREAD = 'تعذرت قراءة الطاولة';
const STORED_NOW = 'معروضة كما هي محفوظة الآن';

for (const [w, width] of WIDTHS.entries()) {
  for (const [i, c] of WRITES.entries()) {
    test(`${width} px: with the live channel refused, ${c.name} and the reads after it failing, the page says nothing false and shows the table as stored`, async () => {
      const n = 31 + WRITES.length * w + i;
      await saveOn(admin, n, [{ product_name: 'Soup', quantity: 1 }, { product_name: 'Kofta', quantity: 1 }]);
      const { context, page, errors, touch } = await openPage(width, {
        live: false,
        beforeLoad: (p) => p.route('**/socket.io/**', (route) => route.abort('connectionrefused')),
      });
      await openTable(page, touch, n);
      // The reads of the table fail from the moment the write is sent.
      let failing = false;
      let failed = 0;
      await page.route(`**/get_cart_items/${n}`, (route) => {
        if (!failing) return route.continue();
        failed += 1;
        return route.fulfill({ status: 503, json: { error: 'busy' } });
      });
      await page.route(c.route, (route) => { failing = true; return c.answer(route); });
      await c.write(page, touch);
      const alerts = () => page.textContent('#pos-alert');

      if (c.lost) {
        // The outcome is unknown and the table unread: said in view, and read again.
        const note = `.sale-note[data-note="${c.lost} ${n}"]`;
        await page.waitForFunction((t) => document.getElementById('pos-alert').textContent.includes(t), UNREAD);
        assert.equal(await inView(page, note), true, 'the unread table is said in view');
        assert.equal((await alerts()).includes(STORED_NOW), false, await alerts());
        assert.ok(await waitUntil(() => failed >= 3), `the table is read again: ${failed} reads`);
        if (shots) await page.screenshot({ path: `${shots}/lost-unread-${i}-${width}.png` });
        failing = false;
        await page.waitForFunction((t) => document.getElementById('pos-alert').textContent.includes(t), STORED_NOW);
        assert.equal((await alerts()).includes(UNREAD), false, await alerts());
      } else {
        await page.waitForSelector('#pos-alert .alert-success');
      }
      assert.deepEqual(await steadily(page, c.shown), c.shown);
      assert.deepEqual(await cardWords(page, [n]), { cards: { [n]: c.card }, counted: true });
      if (!c.lost) {
        assert.equal(await page.$('#pos-alert .alert-danger'), null, await alerts());
        assert.ok(failed >= 1, 'the read after the removal failed');
      }
      assert.deepEqual((await cartLines(server, n)).map((l) => [names[l.product_id], l.quantity]), c.stored);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}

// The table's cart lock, taken by a connection of the test's own (as a writer
// of the table holding it would) until `release()`.
async function holdTable(n) {
  const conn = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  const [[got]] = await conn.query(`SELECT GET_LOCK(MD5(CONCAT(DATABASE(), ':', 'cart:${n}')), 0) AS g`);
  assert.equal(got.g, 1, `the lock of table ${n}`);
  return { release: () => conn.end() };
}

const HELD_MS = 25_000; // past the page's wait for an answer, within the server's bound of a table's write
const MAY_STILL_RUN = 'قد يكون الخادم ما زال ينفذه';

for (const [w, width] of WIDTHS.entries()) {
  for (const [i, c] of [WRITES[0], WRITES[2]].entries()) {
    const what = c.lost ? 'a checkout' : 'a manager\'s removal';
    test(`${width} px: with the live channel refused, ${what} held behind the table's lock past the page's wait shows the table as stored once it is, without a tap`, async () => {
      const n = 25 + 2 * w + i;
      await saveOn(admin, n, [{ product_name: 'Soup', quantity: 1 }, { product_name: 'Kofta', quantity: 1 }]);
      const { context, page, errors, touch } = await openPage(width, {
        live: false,
        beforeLoad: (p) => p.route('**/socket.io/**', (route) => route.abort('connectionrefused')),
      });
      await openTable(page, touch, n);
      const lock = await holdTable(n);
      let sentAt = null;
      await page.route(c.route, (route) => { sentAt = Date.now(); return route.continue(); });
      try {
        await c.write(page, touch);
        assert.ok(await waitUntil(() => sentAt !== null, { ceilingMs: 10_000 }), 'the write was sent');
        const note = `.sale-note[data-note="${c.lost ? 'checkout-lost' : 'removal-lost'} ${n}"]`;
        // The page's wait for the answer ends, the table is read and still holds
        // the write's lines: the outcome stays unknown, said in view.
        await page.waitForSelector(note, { timeout: 25_000 });
        await page.waitForFunction((t) => document.getElementById('pos-alert').textContent.includes(t), MAY_STILL_RUN,
          { timeout: 10_000 });
        assert.equal(await inView(page, note), true, 'the unknown outcome is said in view');
        if (shots) await page.screenshot({ path: `${shots}/held-${i}-${width}.png` });
        await sleep(sentAt + HELD_MS - 1000 - Date.now());
        assert.equal((await page.textContent('#pos-alert')).includes(STORED_NOW), false, await page.textContent('#pos-alert'));
        assert.match(await page.textContent(note), new RegExp(MAY_STILL_RUN));
      } finally {
        await sleep(sentAt + HELD_MS - Date.now());
        await lock.release();
      }
      // The write takes the table and is stored; the page, reading on, shows it.
      assert.ok(await waitUntil(async () => JSON.stringify((await cartLines(server, n))
        .map((l) => [names[l.product_id], l.quantity])) === JSON.stringify(c.stored), { ceilingMs: 10_000 }),
      'the write was stored once the lock was let go');
      await page.waitForFunction((t) => document.getElementById('pos-alert').textContent.includes(t), STORED_NOW,
        { timeout: 15_000 });
      assert.equal((await page.textContent('#pos-alert')).includes(MAY_STILL_RUN), false);
      assert.deepEqual(await steadily(page, c.shown), c.shown);
      assert.deepEqual(await cardWords(page, [n]), { cards: { [n]: c.card }, counted: true });
      if (c.lost) {
        const [{ k }] = await server.sql('SELECT COUNT(*) AS k FROM receipt WHERE table_number = ?', [n]);
        assert.equal(Number(k), 1, 'billed once');
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}

/**
 * Holds the page's live channel: its requests wait (polling) until `open()`,
 * and `drop()` closes its WebSockets, both ends, and holds what comes next again.
 */
async function holdLiveChannel(page) {
  let held = true;
  const waiting = [];
  const open = [];
  await page.route('**/socket.io/**', (route) => {
    if (held) waiting.push(route); else route.continue();
  });
  await page.routeWebSocket(/\/socket\.io\//, (ws) => {
    if (held) { ws.close(); return; }
    open.push(ws, ws.connectToServer());
  });
  return {
    open() {
      held = false;
      waiting.splice(0).forEach((route) => route.continue().catch(() => {}));
    },
    upgraded: () => open.length > 0,
    async drop() {
      held = true;
      await Promise.all(open.splice(0).map((ws) => ws.close()));
    },
  };
}

// What other screens did while this page's live channel was away: table
// `taken` was free and is saved, table `emptied` was taken and is checked out.
// With `failFirstRead`, the page's first read of the tables on connecting fails.
const AWAY = [
  { name: 'not yet connected', away: async () => {} },
  { name: 'not yet connected, the first read on connecting failing', away: async () => {}, failFirstRead: true },
  {
    name: 'lost and connected again',
    away: async (page, channel) => {
      channel.open();
      await page.waitForSelector('#pos-app[data-live="1"]');
      await waitUntil(() => channel.upgraded()); // polls held later would only wait, unnoticed
      await channel.drop();
      await page.waitForSelector('#pos-app[data-live="0"]');
    },
  },
];

for (const [w, width] of WIDTHS.entries()) {
  for (const [a, away] of AWAY.entries()) {
    test(`${width} px: tables changed while the live channel was ${away.name} show as stored once it connects`, async () => {
      const taken = 5 + 2 * AWAY.length * w + 2 * a;
      const emptied = taken + 1;
      await saveOn(admin, emptied, [{ product_name: 'Tea', quantity: 1 }]);
      let channel;
      let failed = 0;
      const { context, page, errors, touch } = await openPage(width, {
        live: false,
        beforeLoad: async (p) => {
          channel = await holdLiveChannel(p);
          if (!away.failFirstRead) return;
          await p.route('**/get_tables_state', (route) => (failed++ ? route.continue()
            : route.fulfill({ status: 503, json: { error: 'busy' } })));
        },
      });
      assert.deepEqual(await cardWords(page, [taken, emptied]),
        { cards: { [taken]: 'متاحة', [emptied]: 'مشغولة' }, counted: true });
      await away.away(page, channel);

      await saveOn(waiter, taken, [{ product_name: 'Soup', quantity: 2 }]);
      assert.equal((await admin.postJson(`/checkout/${emptied}`, {})).status, 200);
      await sleep(300); // their notices are sent to nobody on this page
      channel.open();
      await page.waitForSelector('#pos-app[data-live="1"]');
      const note = '.sale-note[data-note="tables state"]';
      if (away.failFirstRead) {
        // Said in view, and read again a moment later.
        await page.waitForSelector(note);
        assert.equal(await inView(page, note), true, 'the failed read is said in view');
        if (shots) await page.screenshot({ path: `${shots}/connected-read-failed-${width}.png` });
      }
      const want = { cards: { [taken]: 'مشغولة', [emptied]: 'متاحة' }, counted: true };
      await waitUntil(async () => JSON.stringify(await cardWords(page, [taken, emptied])) === JSON.stringify(want),
        { ceilingMs: 20_000 });
      assert.deepEqual(await cardWords(page, [taken, emptied]), want);
      assert.equal(await page.$(note), null, 'the note goes once the tables are read');
      if (shots) await page.screenshot({ path: `${shots}/connected-${a}-${width}.png` });
      // The table opens as stored.
      await openTable(page, touch, taken);
      assert.deepEqual(await shownOrder(page), { order: [['Soup', 2, true]], checkout: true });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}

/**
 * A greeted socket.io-client screen of `visitor`; `heard` counts the table_updated it receives.
 * With `reconnecting`, it connects again when the server closes it (a flood outrunning the
 * server's handling of its events is closed), as a page's client does.
 */
async function screen(visitor, { reconnecting = false } = {}) {
  const socket = io(server.baseUrl, {
    transports: ['websocket'], extraHeaders: { cookie: visitor.jar.header() }, forceNew: true,
    reconnection: reconnecting, reconnectionDelay: 100,
  });
  sockets.add(socket);
  const counter = { socket, heard: 0 };
  socket.on('table_updated', () => { counter.heard += 1; });
  await new Promise((resolve, reject) => {
    socket.once('connection_established', resolve);
    socket.once('connect_error', reject);
  });
  return counter;
}

const FLOOD_PER_SECOND = 400;
const FLOOD_MS = 15_000;

for (const [w, width] of WIDTHS.entries()) {
  test(`${width} px: a screen relaying a table ${FLOOD_PER_SECOND} times a second leaves the page's reads of it bounded and other saves answered`, async () => {
    const n = 20 + 3 * w;
    const saved = n + 1; // the other waiter's table
    await saveOn(admin, n, [{ product_name: 'Soup', quantity: 1 }]);
    const { context, page, errors, touch } = await openPage(width);
    await openTable(page, touch, n);
    const flooder = await screen(relayer, { reconnecting: true });
    const watcher = await screen(admin);
    let reads = 0;
    page.on('request', (r) => { if (r.url().endsWith(`/get_cart_items/${n}`)) reads += 1; });

    // Four relays every 10 ms; none kept for later while the flooder is not connected.
    const started = Date.now();
    let sent = 0;
    const flood = setInterval(() => {
      const due = Math.floor(((Date.now() - started) * FLOOD_PER_SECOND) / 1000);
      for (; sent < due; sent++) flooder.socket.volatile.emit('cart_updated', { table_number: n, cart: [] });
    }, 10);
    // Meanwhile another waiter saves a dish a second on another table.
    const answeredIn = [];
    for (let i = 0; Date.now() - started < FLOOD_MS - 2000; i++) {
      const t0 = Date.now();
      await saveOn(waiter, saved, [{ product_name: 'Kofta', quantity: i + 1, seen_quantity: i }]);
      answeredIn.push(Date.now() - t0);
      await sleep(Math.max(0, 1000 - (Date.now() - t0)));
    }
    // Near its end the table changes unannounced (straight in the database):
    // the relays that follow must still bring it to the page.
    await server.sql('UPDATE cart_item SET quantity = 2 WHERE table_number = ?', [n]);
    await server.sql('UPDATE table_revision SET revision = revision + 1 WHERE table_number = ?', [n]);
    await sleep(Math.max(0, FLOOD_MS - (Date.now() - started)));
    clearInterval(flood);
    // The last relays reach the page, and the read they ask for is made.
    let heard = -1;
    await waitUntil(() => { const quiet = watcher.heard === heard; heard = watcher.heard; return quiet; },
      { stepMs: 500 });
    await sleep(1000);

    // On a busy machine the server closes the flooder now and then (its events
    // outrun their handling); still, several times the bound must reach the screens.
    assert.ok(watcher.heard >= 300, `the relays went out: ${watcher.heard} of ${sent}`);
    assert.ok(reads >= 2, `the relays asked for reads: ${reads}`);
    assert.ok(reads <= 45, `the page read the table ${reads} times during the flood of ${sent} relays`);
    assert.ok(Math.max(...answeredIn) < 3000, `saves answered in ${answeredIn.join(', ')} ms`);
    assert.deepEqual((await cartLines(server, saved)).map((l) => [names[l.product_id], l.quantity]),
      [['Kofta', answeredIn.length]]);
    // The page shows the table as stored, and works.
    await press(page, touch, tile('Tea'), 'products');
    const want = { order: [['Soup', 2, true], ['Tea', 1, false]], checkout: true };
    assert.deepEqual(await steadily(page, want), want);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
