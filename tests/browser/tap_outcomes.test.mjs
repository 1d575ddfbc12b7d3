// What becomes of a tap on the selling pages when the network is slow or
// silent: taps made while a table's save is on its way, a tap just after the
// counter's order was cleared, a stock question that fails or never answers,
// saves of two screens that cross, a save whose answer is lost or never comes,
// and refusals on a phone, which must show where the user is looking.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue } from '../lib/pos_fixtures.mjs';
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
  await addTables(server, [1, 2, 3, 4, 5, 6, 7, 8, 9]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const tile = (name) => `.product-btn[data-name="${name}"]`;
const card = (n) => `.table-card[data-table="${n}"]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(path, width, height = 844) {
  const touch = width < 576;
  const opened = await signedInPage(browser, server, {
    contextOptions: { viewport: { width, height }, hasTouch: touch, isMobile: touch },
  });
  opened.page.on('dialog', (d) => d.accept());
  await opened.page.goto(server.baseUrl + path);
  if (path === '/POS/pos') await opened.page.waitForSelector('#pos-app[data-live="1"]');
  return opened;
}

/** The tables page's order as shown, by name: [name, quantity, saved?]. */
const tableOrder = async (page) => (await page.$$eval('#cart-lines tr', (rows) => rows.map((r) =>
  [r.dataset.product, Number(r.querySelector('.qty-value').textContent), !r.classList.contains('table-warning')])))
  .sort((a, b) => a[0].localeCompare(b[0]));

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

/** Whether the element is inside the window and on top at its middle (nothing covers it). */
const inView = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth &&
    hit !== null && e.contains(hit);
});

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

// Saves whose answers cross, are lost or never come: every unit added is stored
// once, and every screen ends showing the table as stored.
describe('saves that cross, lose their answer or get none', () => {
  const stored = (table) => cartLines(server, table).then((ls) => ls.map((l) => [l.product_id, l.quantity]));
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
    await a.page.click(card(7));
    await a.page.click(tile('Tea'));
    await a.page.click('#save-cart');
    await saved(a.page);
    await b.page.click(card(7));
    assert.deepEqual(await settle(() => tableOrder(b.page), [['Tea', 1, true]]), [['Tea', 1, true]]);
    for (const { page } of [a, b]) {
      await page.click(tile('Tea'));
      await page.waitForFunction(() => document.getElementById('tab-cart-count').textContent === '2');
    }
    await a.page.route('**/save_cart/7', async (route) => { await sleep(2500); await route.continue(); });
    await a.page.click('#save-cart');
    await sleep(200);
    await b.page.click('#save-cart');
    // A's save, still on its way after a second, says so in view.
    await sleep(1300);
    const onItsWay = '#pos-alert .alert[data-note="on-its-way"]';
    assert.match(await a.page.textContent(onItsWay), /لم يصل رد الخادم بعد/);
    assert.equal(await inView(a.page, onItsWay), true);
    if (shots) await a.page.screenshot({ path: `${shots}/save-on-its-way-1280.png` });
    assert.deepEqual(await settle(() => stored(7), [[ids.Tea, 3]]), [[ids.Tea, 3]]);
    for (const { page } of [a, b]) assert.deepEqual(await settle(() => tableOrder(page), [['Tea', 3, true]]), [['Tea', 3, true]]);
    await a.page.waitForSelector(onItsWay, { state: 'detached' });
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });

  test('a save stored whose answer is lost, saved again, stores once and shows the stored quantity, saved', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(8));
    await page.click(tile('Tea'));
    await storeFirstSaveThen(page, 8, (route) => route.abort('connectionreset'));
    await page.click('#save-cart');
    await page.waitForSelector(lost);
    assert.deepEqual(await settle(stored.bind(null, 8), [[ids.Tea, 1]]), [[ids.Tea, 1]]);
    await sleep(1000); // the live update of the stored save has come
    assert.deepEqual(await tableOrder(page), [['Tea', 1, false]]);
    await page.click('#save-cart');
    await saved(page);
    assert.deepEqual(await settle(() => tableOrder(page), [['Tea', 1, true]]), [['Tea', 1, true]]);
    assert.deepEqual(await stored(8), [[ids.Tea, 1]]);
    assert.equal(await page.$(lost), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a save whose answer never comes frees the page: the taps made meanwhile show, and the next save stores each once', async () => {
    const { context, page, errors } = await open('/POS/pos', 1280);
    await page.click(card(9));
    await page.click(tile('Tea'));
    await storeFirstSaveThen(page, 9, () => {}); // its answer never reaches the page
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
    assert.deepEqual((await stored(9)).sort((x, y) => x[0] - y[0]), [[ids.Tea, 2], [ids.Lemon, 1]].sort((x, y) => x[0] - y[0]));
    assert.deepEqual(errors, []);
    await context.close();
  });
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
