// What becomes of a tap on the selling pages when the network is slow or
// silent: taps made while a table's save is on its way (a kitchen ticket's
// save whose tab the browser does not open, another table tapped meanwhile), a
// tap just after the counter's order was cleared, a stock question that fails
// or never answers, leaving the page before the answers came, saves of two
// screens that cross, a save whose answer is lost or never comes, and refusals
// on a phone, which must show where the user is looking.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue } from '../lib/pos_fixtures.mjs';
import { inView, tableOrder } from '../lib/pos_pages.mjs';
import { quickTaps, slowStockQuestions } from '../lib/quick_taps.mjs';

let server;
let browser;
let catalogue;
const ids = {};
const shots = process.env.POS_SCREENSHOTS; // a folder for looking at the pages

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  catalogue = await seedCatalogue(server, 'taps');
  // Scarce comes first, at the top of a phone's long list of tiles, far from the cart.
  ids.Scarce = await addProduct(server, catalogue, { name: 'Scarce', price: 5, stock: 2 });
  for (const name of ['Tea', 'Lemon', 'Kofta']) ids[name] = await addProduct(server, catalogue, { name, price: 10, stock: 500 });
  for (let i = 1; i <= 36; i++) await addProduct(server, catalogue, { name: `Dish ${i}`, price: i, stock: 500 });
  await addTables(server, Array.from({ length: 18 }, (_, i) => i + 1));
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const tile = (name) => `.product-btn[data-name="${name}"]`;
const card = (n) => `.table-card[data-table="${n}"]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A selling page at that width; `init` runs in every page before its scripts; `ownDialogs`: the test answers them. */
async function open(path, width, { height = 844, init, ownDialogs = false } = {}) {
  const touch = width < 576;
  const opened = await signedInPage(browser, server, {
    contextOptions: { viewport: { width, height }, hasTouch: touch, isMobile: touch },
  });
  if (init) await opened.page.addInitScript(init);
  if (!ownDialogs) opened.page.on('dialog', (d) => d.accept());
  await opened.page.goto(server.baseUrl + path);
  if (path === '/POS/pos') await opened.page.waitForSelector('#pos-app[data-live="1"]');
  return opened;
}

/** The counter's order as shown: [name, quantity]. */
const counterOrder = (page) => page.$$eval('#cart-lines tr', (rows) => rows.map((r) =>
  [r.querySelector('.line-name').firstChild.textContent, Number(r.querySelector('.qty-value').textContent)]));

/** Polls `read` until it deep-equals `want` or `ms` pass; resolves to the last value read. */
async function settle(read, want, ms = 20000) {
  const until = Date.now() + ms;
  let got = await read();
  while (Date.now() < until && JSON.stringify(got) !== JSON.stringify(want)) {
    await sleep(100);
    got = await read();
  }
  return got;
}

/** Taps (touch) or clicks a selector; on a phone the panel it is on is brought up first. */
async function press(page, touch, selector, panel) {
  if (touch && panel) await page.tap(`.pos-tab[data-view="${panel}"]`);
  await (touch ? page.tap(selector) : page.click(selector));
}

/**
 * Holds the first save of table `n` until `ms` have passed and the promise
 * `tapsMade` has resolved; resolves to the table's stored lines once that
 * save is stored.
 */
function holdFirstSave(page, n, ms, tapsMade) {
  let held = true;
  return new Promise((resolve) => {
    page.route(`**/save_cart/${n}`, async (route) => {
      if (!held) { await route.continue(); return; }
      held = false;
      await Promise.all([sleep(ms), tapsMade]); // however slow the machine, the taps come first
      const response = await route.fetch();
      resolve(await cartLines(server, n));
      await route.fulfill({ response });
    });
  });
}

const storedPairs = (lines) => lines.map((l) => [l.product_id, l.quantity]);
const ticketLines = (ticket) => ticket.$$eval('#ticket-lines tr', (rows) =>
  rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())));

describe('taps while a table\'s order is being saved', () => {
  test('three tiles tapped while the save\'s answer is held land on the same table, unsaved, and the next save stores them', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(1));
    await page.click(tile('Tea'));
    await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
    await slowStockQuestions(page, '**/check_stock/**', 300);
    let held = true;
    let tapsMade;
    const tapped = new Promise((resolve) => { tapsMade = resolve; });
    const firstSaveStored = new Promise((resolve) => {
      page.route('**/save_cart/1', async (route) => {
        if (!held) { await route.continue(); return; }
        held = false;
        await Promise.all([sleep(1500), tapped]); // however slow the machine, the taps come first
        const response = await route.fetch();
        resolve(await cartLines(server, 1));
        await route.fulfill({ response });
      });
    });
    await page.click('#save-cart');
    await sleep(200);
    await quickTaps(page, false, [tile('Lemon'), tile('Kofta'), tile('Lemon')], 400);
    tapsMade();
    // The save that was running stores what it had: the tea.
    assert.deepEqual((await firstSaveStored).map((l) => [l.product_id, l.quantity]), [[ids.Tea, 1]]);
    await page.waitForSelector('#pos-alert .alert-success');
    // Another table asked for at once: the taps land first, on table 1, and leaving it unsaved asks.
    let asked = false;
    const choosing = page.click(card(2));
    await page.waitForSelector('#pos-confirm[open]', { timeout: 10000 }).then(() => { asked = true; }).catch(() => {});
    if (asked) await page.click('#pos-confirm-cancel');
    await choosing;
    assert.equal(asked, true, 'leaving table 1 with the held taps asks first');
    const order = [['Kofta', 1, false], ['Lemon', 2, false], ['Tea', 1, true]];
    assert.deepEqual(await settle(() => tableOrder(page), order), order);
    assert.equal(await page.textContent('#selected-table'), 'طاولة 1');

    await page.click('#save-cart', { timeout: 10000 });
    const stored = () => cartLines(server, 1).then((ls) => ls.map((l) => [l.product_id, l.quantity]).sort((x, y) => x[0] - y[0]));
    const want = [[ids.Tea, 1], [ids.Lemon, 2], [ids.Kofta, 1]].sort((x, y) => x[0] - y[0]);
    assert.deepEqual(await settle(stored, want), want);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a tile tapped while the checkout\'s answer is held starts the table\'s next order; the page stays for it', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(5));
    await page.click(tile('Tea'));
    await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
    let tapMade;
    const tapped = new Promise((resolve) => { tapMade = resolve; });
    await page.route('**/checkout/5', async (route) => { await Promise.all([sleep(1500), tapped]); await route.continue(); });
    await page.click('#checkout');
    await page.click('#pos-confirm-ok');
    await sleep(300);
    await page.click(tile('Lemon'));
    tapMade();
    await page.waitForSelector('#pos-alert .alert-success a[href^="/receipt_details/"]', { timeout: 15000 });
    assert.deepEqual(await settle(() => tableOrder(page), [['Lemon', 1, false]]), [['Lemon', 1, false]]);
    assert.equal(new URL(page.url()).pathname, '/POS/pos');
    const [sold] = await server.sql(
      'SELECT ri.product_name AS name, ri.quantity FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id WHERE r.table_number = 5');
    assert.deepEqual(sold, { name: 'Tea', quantity: 1 });
    assert.deepEqual(await cartLines(server, 5), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('the kitchen ticket when the browser opens no tab', () => {
  // A pop-up blocker: window.open gives nothing.
  for (const [width, n] of [[1280, 7], [390, 8]]) {
    test(`${width} px: the page stays with the taps made during the save, and offers the ticket in view as a link`, async () => {
      const touch = width < 576;
      const { context, page, errors } = await open('/POS/pos', width, { init: () => { window.open = () => null; } });
      await press(page, touch, card(n));
      await press(page, touch, tile('Tea'));
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
      let tapsMade;
      const firstSaveStored = holdFirstSave(page, n, 1500, new Promise((resolve) => { tapsMade = resolve; }));
      await press(page, touch, '#kitchen-ticket', 'cart');
      await sleep(200);
      await press(page, touch, tile('Lemon'), 'products');
      await press(page, touch, tile('Kofta'));
      tapsMade();
      assert.deepEqual(storedPairs(await firstSaveStored), [[ids.Tea, 1]]);
      const link = '.kitchen-link';
      await page.waitForSelector(link, { timeout: 15000 });
      const order = [['Kofta', 1, false], ['Lemon', 1, false], ['Tea', 1, true]];
      assert.deepEqual(await settle(() => tableOrder(page), order), order);
      assert.equal(new URL(page.url()).pathname, '/POS/pos');
      assert.deepEqual(storedPairs(await cartLines(server, n)), [[ids.Tea, 1]]);
      assert.equal(await inView(page, link), true, 'the ticket\'s link is out of view');
      const box = await page.$eval(link, (a) => a.getBoundingClientRect().toJSON());
      if (touch) assert.ok(box.height >= 40, `the link is ${box.height} px tall`);
      const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scrollWidth <= innerWidth, `${scrollWidth} > ${innerWidth}`);
      if (shots) await page.screenshot({ path: `${shots}/kitchen-link-${width}.png` });

      // The link opens the ticket of what was saved, once for a double tap; once opened, it is the kitchen's.
      const tickets = [];
      context.on('page', (p) => tickets.push(p));
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      if (touch) {
        await page.touchscreen.tap(x, y);
        await page.touchscreen.tap(x, y);
      } else {
        await page.mouse.dblclick(x, y);
      }
      await settle(() => tickets.length, 1);
      const [ticket] = tickets;
      await ticket.waitForSelector('#kitchen-ticket');
      await sleep(1000);
      assert.equal(tickets.length, 1);
      assert.equal(await page.textContent('#tab-cart-count'), '3');
      assert.deepEqual(await ticketLines(ticket), [['Tea', '1']]);
      await ticket.close();
      await page.waitForSelector(link, { state: 'detached' });

      // The next additions save the two taps and offer them alone: the tea was printed.
      await press(page, touch, '#kitchen-ticket', 'cart');
      await page.waitForSelector(link, { timeout: 15000 });
      const items = JSON.parse(new URL(await page.getAttribute(link, 'href'), server.baseUrl).searchParams.get('new_items'));
      assert.deepEqual(items.map((i) => [i.product_name, i.quantity]).sort(), [['Kofta', 1], ['Lemon', 1]]);
      assert.deepEqual(storedPairs(await cartLines(server, n)).sort((x, y) => x[0] - y[0]),
        [[ids.Tea, 1], [ids.Lemon, 1], [ids.Kofta, 1]].sort((x, y) => x[0] - y[0]));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('another table tapped while a save is on its way', () => {
  // Phone: the card alone. Desktop: a tile, then two cards; the last wins, and
  // the tile lands first on its own table, whose unsaved order asks before leaving.
  const CASES = [
    { width: 390, from: 9, cards: [10], tiles: [], asks: false },
    { width: 1280, from: 11, cards: [6, 12], tiles: ['Lemon'], asks: true },
  ];
  for (const c of CASES) {
    test(`${c.width} px: table ${c.cards.at(-1)} opens once the save has ended, and says so meanwhile`, async () => {
      const touch = c.width < 576;
      const { context, page, errors } = await open('/POS/pos', c.width);
      const confirms = [];
      page.on('dialog', (d) => confirms.push(d.type()));
      await press(page, touch, card(c.from));
      await press(page, touch, tile('Tea'));
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '1');
      let tapsMade;
      const firstSaveStored = holdFirstSave(page, c.from, 1500, new Promise((resolve) => { tapsMade = resolve; }));
      await press(page, touch, '#save-cart', 'cart');
      await sleep(500);
      for (const name of c.tiles) await press(page, touch, tile(name), 'products');
      for (const n of c.cards) await press(page, touch, card(n), 'tables');
      // The note of the table to open (the save's own "on its way" note may stand beside it).
      const sign = '#pos-alert .sale-note[data-note="next table"]';
      await page.waitForSelector(sign);
      assert.match(await page.textContent(sign), new RegExp(`طاولة ${c.cards.at(-1)}`));
      assert.equal(await inView(page, sign), true, 'the sign is out of view');
      if (shots) await page.screenshot({ path: `${shots}/next-table-${c.width}.png` });
      tapsMade();
      assert.deepEqual(storedPairs(await firstSaveStored), [[ids.Tea, 1]]);
      if (c.asks) {
        // The held tile is on the first table: it is unsaved there, and leaving it asks.
        await page.waitForSelector('#pos-confirm[open]', { timeout: 15000 });
        assert.deepEqual(await tableOrder(page), [['Lemon', 1, false], ['Tea', 1, true]]);
        assert.equal(await page.textContent('#selected-table'), `طاولة ${c.from}`);
        await page.click('#pos-confirm-ok');
      }
      const heading = `طاولة ${c.cards.at(-1)}`;
      await page.waitForFunction((want) => document.getElementById('selected-table').textContent === want, heading,
        { timeout: 15000 });
      await page.waitForSelector(sign, { state: 'detached' });
      await press(page, touch, tile('Kofta'), 'products');
      assert.deepEqual(await settle(() => tableOrder(page), [['Kofta', 1, false]]), [['Kofta', 1, false]]);
      assert.equal(await page.textContent('#selected-table'), heading);
      assert.deepEqual(storedPairs(await cartLines(server, c.from)), [[ids.Tea, 1]]);
      assert.deepEqual(confirms, []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('leaving a selling page while taps wait for their stock answer', () => {
  const CASES = [
    { path: '/POS/pos', question: '**/check_stock/**', count: '#tab-cart-count', start: card(6) },
    { path: '/POS/american_service', question: '**/check_stock_american/**', count: '#bar-count',
      start: '.category-btn[data-category=""]' },
  ];
  for (const c of CASES) {
    test(`${c.path}: a reload asks while a tap waits, not with nothing waiting or unsaved`, async () => {
      const { context, page, errors } = await open(c.path, 1280, { ownDialogs: true });
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
      const ready = () => (c.path === '/POS/pos' ? page.waitForSelector('#pos-app[data-live="1"]') : page.waitForSelector('#cart-lines', { state: 'attached' }));
      // A tap on the page (the browser asks only a page that was used), nothing waiting: no question.
      await page.click(c.start);
      await page.reload();
      await ready();
      assert.deepEqual(dialogs, []);

      await page.click(c.start);
      await slowStockQuestions(page, c.question, 3000);
      await page.click(tile('Tea'));
      await sleep(300);
      const asked = new Promise((resolve) => {
        setTimeout(() => resolve('no question'), 5000);
        page.once('dialog', (d) => resolve(d.type()));
      });
      await page.reload({ timeout: 2000 }).catch(() => {}); // refused: the page stays
      assert.equal(await asked, 'beforeunload');
      // Staying keeps the tap: it lands once its answer comes.
      await page.waitForFunction((s) => document.querySelector(s).textContent === '1', c.count, { timeout: 15000 });
      assert.deepEqual(dialogs, ['beforeunload']);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Saves whose answers cross, are lost or never come: every unit added is stored
// once, and every screen ends showing the table as stored.
describe('saves that cross, lose their answer or get none', () => {
  const stored = (table) => cartLines(server, table).then(storedPairs);
  const saved = (page) => page.waitForSelector('#pos-alert .alert-success', { timeout: 20000 });
  const lost = '#pos-alert .alert[data-note="answer-lost"]';
  // The first save of `table` is stored (and its live update goes out); then
  // `instead(route)` happens in place of its answer.
  async function storeFirstSaveThen(page, table, instead) {
    let first = true;
    await page.route(`**/save_cart/${table}`, async (route) => {
      if (!first) { await route.continue(); return; }
      first = false;
      await route.fetch();
      await instead(route);
    });
  }

  test('two screens each add one to a stored line; A\'s save is held, B saves after it: the table holds both, and both show it', async () => {
    const a = await open('/POS/pos', 1280);
    const b = await open('/POS/pos', 1280);
    await a.page.click(card(13));
    await a.page.click(tile('Tea'));
    await a.page.click('#save-cart');
    await saved(a.page);
    await b.page.click(card(13));
    assert.deepEqual(await settle(() => tableOrder(b.page), [['Tea', 1, true]]), [['Tea', 1, true]]);
    for (const { page } of [a, b]) {
      await page.click(tile('Tea'));
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '2');
    }
    await a.page.route('**/save_cart/13', async (route) => { await sleep(2500); await route.continue(); });
    await a.page.click('#save-cart');
    await sleep(200);
    await b.page.click('#save-cart');
    // A's save, still on its way after a second, says so in view.
    await sleep(1300);
    const onItsWay = '#pos-alert .alert[data-note="on-its-way"]';
    assert.match(await a.page.textContent(onItsWay), /لم يصل رد الخادم بعد/);
    assert.equal(await inView(a.page, onItsWay), true);
    if (shots) await a.page.screenshot({ path: `${shots}/save-on-its-way-1280.png` });
    assert.deepEqual(await settle(() => stored(13), [[ids.Tea, 3]]), [[ids.Tea, 3]]);
    for (const { page } of [a, b]) assert.deepEqual(await settle(() => tableOrder(page), [['Tea', 3, true]]), [['Tea', 3, true]]);
    await a.page.waitForSelector(onItsWay, { state: 'detached' });
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });

  test('a save stored whose answer is lost, saved again, stores once and shows the stored quantity, saved', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(14));
    await page.click(tile('Tea'));
    await storeFirstSaveThen(page, 14, (route) => route.abort('connectionreset'));
    await page.click('#save-cart');
    await page.waitForSelector(lost);
    assert.deepEqual(await settle(stored.bind(null, 14), [[ids.Tea, 1]]), [[ids.Tea, 1]]);
    await sleep(1000); // the live update of the stored save has come
    assert.deepEqual(await tableOrder(page), [['Tea', 1, false]]);
    await page.click('#save-cart');
    await saved(page);
    assert.deepEqual(await settle(() => tableOrder(page), [['Tea', 1, true]]), [['Tea', 1, true]]);
    assert.deepEqual(await stored(14), [[ids.Tea, 1]]);
    assert.equal(await page.$(lost), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a save answered 503 says the server is busy and to try again, not that no answer came; saved again, it stores once', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(18));
    await page.click(tile('Tea'));
    let first = true;
    await page.route('**/save_cart/18', async (route) => {
      if (!first) { await route.continue(); return; }
      first = false;
      await route.fulfill({ status: 503, contentType: 'text/plain', body: 'Service Unavailable', headers: { 'Retry-After': '5' } });
    });
    await page.click('#save-cart');
    await page.waitForSelector(lost);
    const words = await page.textContent(lost);
    assert.match(words, /مشغول/);
    assert.match(words, /حاول مرة أخرى/);
    assert.doesNotMatch(words, /لم يصل رد/);
    assert.deepEqual(await tableOrder(page), [['Tea', 1, false]]);
    await page.click('#save-cart');
    await saved(page);
    assert.deepEqual(await settle(() => tableOrder(page), [['Tea', 1, true]]), [['Tea', 1, true]]);
    assert.deepEqual(await stored(18), [[ids.Tea, 1]]);
    assert.equal(await page.$(lost), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a save whose answer never comes frees the page: the taps made meanwhile show, and the next save stores each once', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(15));
    await page.click(tile('Tea'));
    await storeFirstSaveThen(page, 15, () => {}); // its answer never reaches the page
    await page.click('#save-cart');
    await sleep(500);
    await quickTaps(page, false, [tile('Lemon'), tile('Tea')], 200);
    await page.waitForSelector(lost, { timeout: 25000 });
    const meanwhile = [['Lemon', 1, false], ['Tea', 2, false]];
    assert.deepEqual(await settle(() => tableOrder(page), meanwhile, 5000), meanwhile);
    assert.equal(await inView(page, lost), true);
    if (shots) await page.screenshot({ path: `${shots}/save-answer-lost-1280.png` });
    await page.click('#save-cart');
    await saved(page);
    const want = [['Lemon', 1, true], ['Tea', 2, true]];
    assert.deepEqual(await settle(() => tableOrder(page), want), want);
    assert.deepEqual((await stored(15)).sort((x, y) => x[0] - y[0]), [[ids.Tea, 2], [ids.Lemon, 1]].sort((x, y) => x[0] - y[0]));
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The save whose answer never comes stored its lines (only the answer was
  // lost) or never reached the server; the page cannot tell which.
  const UNSETTLED_CASES = [
    { width: 390, table: 16, reached: false },
    { width: 1280, table: 17, reached: true },
  ];
  for (const c of UNSETTLED_CASES) {
    test(`${c.width} px, a save ${c.reached ? 'stored' : 'never received'} without an answer: the taps since outlive the table tapped again, "−" on its units is refused in view, the next save stores what the screen shows`, async () => {
      const touch = c.width < 576;
      const { context, page, errors } = await open('/POS/pos', c.width);
      const count = (n) => page.waitForFunction((want) => document.getElementById('tab-cart-count').textContent === want, String(n));
      await press(page, touch, card(c.table));
      await press(page, touch, tile('Tea'));
      await press(page, touch, tile('Lemon'));
      await count(2);
      let first = true;
      await page.route(`**/save_cart/${c.table}`, async (route) => {
        if (!first) { await route.continue(); return; }
        first = false;
        if (c.reached) await route.fetch(); // and no answer reaches the page
      });
      await press(page, touch, '#save-cart', 'cart');
      await page.waitForSelector(lost, { timeout: 25000 });
      await press(page, touch, tile('Tea'), 'products');
      await press(page, touch, tile('Kofta'));
      await count(4);

      // The table tapped again: read anew, nothing dropped, nothing asked.
      const reread = page.waitForResponse((r) => r.url().endsWith(`/get_cart_items/${c.table}`));
      await press(page, touch, card(c.table), 'tables');
      await reread;
      await sleep(300);
      assert.equal(await page.$('#pos-confirm[open]'), null);
      assert.deepEqual(await tableOrder(page), [['Kofta', 1, false], ['Lemon', 1, false], ['Tea', 2, false]]);

      // The lemon went with that save; of the teas, the one tapped since may go, not the other.
      const minus = (name) => press(page, touch, `#cart-lines tr[data-product="${name}"] .qty-minus`, 'cart');
      const refusal = '#pos-alert .alert[data-note="may-be-saved"]';
      await minus('Lemon');
      await page.waitForSelector(refusal);
      assert.match(await page.textContent(refusal), /Lemon.*«حفظ الطلب»/);
      assert.equal(await inView(page, refusal), true, 'the refusal is out of view');
      if (shots) await page.screenshot({ path: `${shots}/minus-may-be-saved-${c.width}.png` });
      await press(page, touch, `${refusal} .btn-close`);
      await minus('Tea');
      await count(3);
      await minus('Tea');
      await page.waitForSelector(refusal);
      assert.match(await page.textContent(refusal), /Tea/);
      const shown = [['Kofta', 1, false], ['Lemon', 1, false], ['Tea', 1, false]];
      assert.deepEqual(await tableOrder(page), shown);

      await press(page, touch, '#save-cart', 'cart');
      await saved(page);
      const want = shown.map(([name, quantity]) => [name, quantity, true]);
      assert.deepEqual(await settle(() => tableOrder(page), want), want);
      assert.deepEqual((await stored(c.table)).sort((x, y) => x[0] - y[0]),
        [[ids.Tea, 1], [ids.Lemon, 1], [ids.Kofta, 1]].sort((x, y) => x[0] - y[0]));
      assert.equal(await page.$(refusal), null);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('clearing the counter\'s order', () => {
  test('a tap made 700 ms after clearing, stock questions 1.5 s late, is the new order', async () => {
    const { context, page, errors } = await open('/POS/american_service', 1280);
    await page.click(tile('Tea'));
    await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
    await slowStockQuestions(page, '**/check_stock_american/**', 1500);
    await page.click(tile('Tea')); // its question still out when the order is cleared
    await page.click('#clear-cart');
    await sleep(700);
    await page.click(tile('Lemon'));
    // Past the time every question has been answered.
    await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1', null, { timeout: 15000 }).catch(() => {});
    await sleep(2500);
    assert.deepEqual(await counterOrder(page), [['Lemon', 1]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// A stock question that fails on the network, and one that never answers: the
// taps do not count, the page names them where the user looks, and paying or
// saving goes on once the silent question is given up.
const SILENT_CASES = [
  { page: '/POS/american_service', width: 390, question: '**/check_stock_american/**', go: '#bar-pay',
    done: '#confirm-modal.show', alert: '#counter-alert' },
  { page: '/POS/pos', width: 1280, question: '**/check_stock/**', go: '#save-cart',
    done: '#pos-alert .alert-success', alert: '#pos-alert' },
];

describe('stock questions that fail or never answer', () => {
  for (const c of SILENT_CASES) {
    test(`${c.page} at ${c.width} px: the taps that did not count are named, and ${c.go} waits no longer than the question`, async () => {
      const { context, page, errors } = await open(c.page, c.width);
      if (c.page === '/POS/pos') await page.click(card(3));
      await page.route(c.question, async (route) => {
        const id = Number(new URL(route.request().url()).pathname.split('/').at(-2));
        if (id === ids.Lemon) await route.abort('failed');
        else if (id === ids.Kofta) { /* never answered */ } else await route.continue();
      });
      const note = (name) => `${c.alert} .alert[data-note="${ids[name]}"]`;
      const count = (n) => page.waitForFunction(([s, want]) => document.querySelector(s).textContent === want,
        [c.page === '/POS/pos' ? '#tab-cart-count' : '#bar-count', String(n)]);
      await page.click(tile('Tea'));
      await count(1);
      // Kofta's question never answers: it is given up, with a sign of the wait in view meanwhile.
      await page.click(tile('Kofta'));
      await page.click(c.go);
      const sign = `${c.alert} .alert-info`;
      const signed = await page.waitForSelector(sign, { timeout: 5000 }).then(() => inView(page, sign), () => false);
      await page.waitForSelector(c.done, { timeout: 30000 });
      assert.equal(signed, true, 'the wait is shown in view');
      assert.match(await page.textContent(note('Kofta')), /Kofta/);
      if (c.page === '/POS/pos') {
        assert.deepEqual((await cartLines(server, 3)).map((l) => [l.product_id, l.quantity]), [[ids.Tea, 1]]);
      } else {
        assert.equal(await page.textContent('#confirm-count'), '1');
        await page.click('#confirm-modal [data-bs-dismiss="modal"]');
        await page.waitForSelector('#confirm-modal', { state: 'hidden' });
        await page.waitForSelector('.modal-backdrop', { state: 'detached' });
      }
      assert.equal(await inView(page, note('Kofta')), true);
      // Lemon's question fails on the network: told, and still told after a later tap's success.
      await page.click(tile('Lemon'));
      await page.waitForSelector(note('Lemon'));
      await page.click(tile('Tea'));
      await count(2);
      assert.match(await page.textContent(note('Lemon')), /Lemon/);
      if (shots) await page.screenshot({ path: `${shots}/silent-${c.page.split('/').pop()}-${c.width}.png` });
      // A note stays until it is closed or its product is tapped again.
      await page.click(`${note('Lemon')} .btn-close`);
      assert.equal(await page.$(note('Lemon')), null);
      await page.unroute(c.question);
      await page.click(tile('Kofta'));
      await page.waitForSelector(note('Kofta'), { state: 'detached' });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('refusals on a phone', () => {
  test('a third tap on a product with 2 in stock is refused in view among 40 tiles, on both selling pages', async () => {
    for (const path of ['/POS/american_service', '/POS/pos']) {
      const { context, page, errors } = await open(path, 390);
      if (path === '/POS/pos') {
        await page.click(card(4));
        await page.waitForSelector('#products-panel', { state: 'visible' });
      }
      assert.equal(await page.locator('.product-btn').count(), 40);
      for (let i = 0; i < 3; i++) await page.tap(tile('Scarce'));
      const refusal = '.alert-warning:has-text("Scarce")';
      await page.waitForSelector(refusal);
      assert.equal(await inView(page, refusal), true, `${path}: the refusal is out of view`);
      assert.equal(await page.textContent(refusal), 'عذراً، الكمية المتوفرة من Scarce هي 2.0 فقط');
      const close = await page.$eval(`${refusal} .btn-close`, (b) => b.getBoundingClientRect().toJSON());
      assert.ok(close.width >= 40 && close.height >= 40, `${path}: close ${close.width} x ${close.height}`);
      if (shots) await page.screenshot({ path: `${shots}/refusal-${path.split('/').pop()}-390.png` });
      // A double tap on the close closes it and taps nothing beneath.
      const box = await page.$eval(`${refusal} .btn-close`, (b) => b.getBoundingClientRect().toJSON());
      const count = () => page.textContent(path === '/POS/pos' ? '#tab-cart-count' : '#bar-count');
      const before = await count();
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      await sleep(500);
      assert.equal(await page.$(refusal), null);
      assert.equal(await count(), before);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('the purchase entry\'s refusal of a discount beyond the lines is in view', async () => {
    const { context, page, errors } = await open('/purchase_products', 390);
    await page.fill('#invoice-number', 'TAPS-1');
    await page.selectOption('#supplier', String(catalogue.supplierId));
    for (const name of ['Tea', 'Lemon', 'Kofta', 'Dish 1']) {
      await page.fill('#product-search', name);
      await page.locator('#search-results button', { hasText: name }).first().click();
    }
    await page.fill('#discount', '100000');
    await page.click('#save-purchase');
    const warning = '#entry-alert .alert';
    await page.waitForSelector(warning);
    assert.equal(await page.textContent(warning), 'الخصم أكبر من الإجمالي الفرعي');
    assert.equal(await inView(page, warning), true);
    if (shots) await page.screenshot({ path: `${shots}/purchase-discount-390.png` });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Refusals in a row on a phone: told, every one, without burying the tiles.
const GONE = Array.from({ length: 8 }, (_, i) => `Dish ${29 + i}`); // sold out for these tests
const PHONE_PAGES = [
  { path: '/POS/american_service', box: '#counter-alert', float: '#counter-alert', count: '#bar-count', question: '**/check_stock_american/**' },
  { path: '/POS/pos', box: '#pos-alert', float: '#pos-float', count: '#tab-cart-count', question: '**/check_stock/**' },
];

async function openPhone(c) {
  const opened = await open(c.path, 390);
  if (c.path === '/POS/pos') {
    await opened.page.click(card(6));
    await opened.page.waitForSelector('#products-panel', { state: 'visible' });
  }
  return opened;
}

const productId = (page, name) => page.$eval(tile(name), (b) => b.dataset.productId);
const noteOf = (id) => `.sale-note[data-note="${id}"]`;
const countOf = async (page, c) => Number(await page.textContent(c.count));

/** Remembers the notes shown now, so that a tap's own note can be told from them. */
const markNotes = (page) => page.evaluate(() => {
  window.seenNotes ||= new WeakSet();
  document.querySelectorAll('.sale-note').forEach((n) => window.seenNotes.add(n));
});
const freshNote = (page, id) => page.waitForFunction((sel) => [...document.querySelectorAll(sel)]
  .some((n) => !window.seenNotes.has(n)), noteOf(id));

/** The share of the window that the messages floating over the page cover. */
const covered = (page, box) => page.$eval(box, (b) => {
  const r = b.getBoundingClientRect();
  const h = Math.max(0, Math.min(r.bottom, innerHeight) - Math.max(r.top, 0));
  const w = Math.max(0, Math.min(r.right, innerWidth) - Math.max(r.left, 0));
  return (h * w) / (innerWidth * innerHeight);
});

/** Tiles whose middle is on screen and takes a tap there: [id, x, y]. */
const tilesInView = (page) => page.$$eval('.product-btn', (tiles) => tiles.flatMap((t) => {
  const r = t.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  if (!r.width || y < 0 || y > innerHeight || x < 0 || x > innerWidth) return [];
  const hit = document.elementFromPoint(x, y);
  return hit && t.contains(hit) ? [[t.dataset.productId, x, y]] : [];
}));

describe('notes on a phone', () => {
  before(() => server.sql(`UPDATE product SET stock_quantity = 0 WHERE name IN (${GONE.map(() => '?').join()})`, GONE));

  test('eight refusals in a row cover at most a quarter of the screen, the newest in view, and tiles in view still take every tap', async () => {
    for (const c of PHONE_PAGES) {
      const { context, page, errors } = await openPhone(c);
      for (const name of GONE) {
        await page.tap(tile(name));
        await page.waitForSelector(noteOf(await productId(page, name)), { state: 'attached' });
      }
      assert.equal(await page.locator(`${c.box} .sale-note`).count(), GONE.length, `${c.path}: every refusal is told`);
      const share = await covered(page, c.float);
      assert.ok(share <= 0.25, `${c.path}: the notes cover ${Math.round(share * 100)} % of the screen`);
      const newest = noteOf(await productId(page, GONE.at(-1)));
      assert.equal(await inView(page, newest), true, `${c.path}: the newest refusal is out of view`);
      assert.match(await page.textContent(newest), new RegExp(GONE.at(-1)));
      for (const control of [`${newest} .btn-close`, `${c.box} .sale-notes-more`]) {
        const { width, height } = await page.locator(control).boundingBox();
        assert.ok(width >= 40 && height >= 40, `${c.path}: ${control} ${width} x ${height}`);
      }
      if (shots) await page.screenshot({ path: `${shots}/notes-${c.path.split('/').pop()}-390.png` });

      // Taps on the tiles in view, one after another's outcome: each adds a line or tells a note.
      const told = [];
      for (let i = 0; i < 8; i++) {
        const spots = await tilesInView(page);
        assert.ok(spots.length >= 4, `${c.path}: ${spots.length} tiles in view`);
        const [id, x, y] = spots[(i * 3) % spots.length];
        await markNotes(page);
        const before = await countOf(page, c);
        await page.touchscreen.tap(x, y);
        const outcome = await Promise.race([
          page.waitForFunction(([s, n]) => Number(document.querySelector(s).textContent) > n, [c.count, before],
            { timeout: 15000 }).then(() => 'line'),
          freshNote(page, id).then(() => 'note'),
        ]).catch(() => 'nothing');
        told.push(outcome);
      }
      assert.equal(told.filter((o) => o !== 'nothing').length, 8, `${c.path}: ${told.join(', ')}`);

      // A double tap on the newest note's close closes that note only, and nothing beneath is tapped.
      const notesBefore = await page.locator('.sale-note').count();
      const countBefore = await countOf(page, c);
      const close = await page.locator(`${c.box} .sale-note .btn-close`).first().boundingBox();
      await page.touchscreen.tap(close.x + close.width / 2, close.y + close.height / 2);
      await page.touchscreen.tap(close.x + close.width / 2, close.y + close.height / 2);
      await sleep(600);
      assert.equal(await page.locator('.sale-note').count(), notesBefore - 1, `${c.path}: one note closed`);
      assert.equal(await countOf(page, c), countBefore);
      if (shots) {
        await page.click(`${c.box} .sale-notes-more`);
        await page.screenshot({ path: `${shots}/notes-open-${c.path.split('/').pop()}-390.png` });
        assert.ok(await covered(page, c.float) <= 0.25, `${c.path}: the open list stays within a quarter`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('a refusal\'s note stays told through a quick second tap that is refused too, and goes when a tap counts or it is closed', async () => {
    for (const c of PHONE_PAGES) {
      const { context, page, errors } = await openPhone(c);
      const name = GONE[0];
      const id = await productId(page, name);
      await server.sql('UPDATE product SET stock_quantity = 0 WHERE id = ?', [id]);
      await page.tap(tile(name));
      await page.waitForSelector(noteOf(id));
      // From here on, any moment without a note naming the product is counted.
      await page.evaluate((sel) => {
        window.untold = 0;
        new MutationObserver(() => { if (!document.querySelector(sel)) window.untold += 1; })
          .observe(document.body, { subtree: true, childList: true, characterData: true });
      }, noteOf(id));
      await markNotes(page);
      await slowStockQuestions(page, c.question, 600);
      await page.tap(tile(name));
      await freshNote(page, id);
      assert.equal(await page.evaluate(() => window.untold), 0, `${c.path}: the refusal went untold meanwhile`);
      assert.match(await page.textContent(noteOf(id)), new RegExp(name));
      assert.equal(await inView(page, noteOf(id)), true);

      // Stock comes: the next tap counts, and only then does the note go.
      await server.sql('UPDATE product SET stock_quantity = 1 WHERE id = ?', [id]);
      await page.tap(tile(name));
      assert.notEqual(await page.$(noteOf(id)), null, `${c.path}: the note went before its tap's answer`);
      await page.waitForFunction((s) => document.querySelector(s).textContent === '1', c.count);
      assert.equal(await page.$(noteOf(id)), null);

      // Refused once more, then closed.
      await page.tap(tile(name));
      await page.waitForSelector(noteOf(id));
      await page.tap(`${noteOf(id)} .btn-close`);
      assert.equal(await page.$(noteOf(id)), null);
      assert.equal(await countOf(page, c), 1);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
