// The counter page in Chromium: a cashier finds products, fills the cart,
// applies a discount, sees the amount the server will store, pays once with
// the keyboard and lands on the printable receipt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, grantFlags, seedCatalogue, stockOf } from '../lib/pos_fixtures.mjs';
import { askedByProduct, quickTaps, slowStockQuestions } from '../lib/quick_taps.mjs';

let server;
let browser;
let tea;
let cake;
let grill;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  browser = await launchBrowser();
  grill = await seedCatalogue(server, 'grill');
  const sweets = await seedCatalogue(server, 'sweets');
  await addProduct(server, grill, { name: 'Kofta', price: 40, stock: 20, tax: true });
  tea = await addProduct(server, grill, { name: 'Tea', price: 10, stock: 20 });
  cake = await addProduct(server, sweets, { name: 'Cake <b>', price: 12.5, stock: 1 });
  await addProduct(server, grill, { name: 'Lemon', price: 15, stock: 100 });
  await addProduct(server, grill, { name: 'Scarce', price: 5, stock: 2 });
  await server.sql("INSERT INTO discount (name, percentage, active, created_at) VALUES ('Staff', 10, 1, NOW())");
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function counterPage(width) {
  const { page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width, height: 900 });
  await page.goto(`${server.baseUrl}/POS/american_service`);
  return { page, errors };
}

test('search, cart, discount, the final amount, one payment and the receipt', async () => {
  const { page, errors } = await counterPage(1280);
  assert.equal(await noHorizontalScroll(page), true);

  // The search box has the focus: typing and Enter add the first match.
  await page.keyboard.type('tea');
  assert.equal(await page.isHidden('.product-btn[data-name="Kofta"]'), true);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#cart-lines tr[data-product-id="${tea}"]`);
  await page.fill('#product-search', '');
  await page.click(`#cart-lines tr[data-product-id="${tea}"] .qty-plus`);
  await page.waitForFunction((id) => document.querySelector(`#cart-lines tr[data-product-id="${id}"] .qty-value`)
    ?.textContent === '2', tea);
  await page.click('.product-btn[data-name="Kofta"]');
  await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 2);

  // Names are text, and a second cake is refused by the stock check.
  await page.click('.category-btn:has-text("Category sweets")');
  assert.equal(await page.isHidden('.product-btn[data-name="Kofta"]'), true);
  await page.click('.product-btn[data-name="Cake <b>"]');
  await page.waitForSelector(`#cart-lines tr[data-product-id="${cake}"]`);
  assert.match(await page.textContent(`#cart-lines tr[data-product-id="${cake}"] .line-name`), /^Cake <b>/);
  await page.click('.product-btn[data-name="Cake <b>"]');
  await page.waitForSelector('#counter-alert .alert-warning');
  assert.equal(await page.textContent('#counter-alert'), 'عذراً، الكمية المتوفرة من Cake <b> هي 1.0 فقط');
  assert.equal(await page.textContent(`#cart-lines tr[data-product-id="${cake}"] .qty-value`), '1');

  await page.selectOption('#discount-select', { label: 'Staff (10%)' });
  // 72.50 - 7.25 + 14 % of the taxed 40.00
  const shown = {
    subtotal: await page.textContent('#cart-subtotal'),
    discount: await page.textContent('#cart-discount'),
    tax: await page.textContent('#cart-tax'),
    total: await page.textContent('#cart-total'),
  };
  assert.deepEqual(shown, { subtotal: '72.50', discount: '7.25', tax: '5.60', total: '70.85' });

  // F4 asks to confirm; the confirm button has the focus; a second click is ignored.
  let checkouts = 0;
  await page.route('**/checkout_american', async (route) => {
    checkouts++;
    await route.continue();
  });
  await page.keyboard.press('F4');
  await page.waitForSelector('#confirm-modal.show');
  assert.equal(await page.textContent('#confirm-total'), '70.85');
  await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
  await Promise.all([
    page.waitForURL(/\/receipt_american\/ZV\d{6}$/),
    page.keyboard.press('Enter').then(() => page.click('#confirm-pay', { force: true, noWaitAfter: true }).catch(() => {})),
  ]);
  assert.equal(checkouts, 1);

  const code = page.url().split('/').pop();
  const [receipt] = await server.sql('SELECT subtotal, discount, total, service_type FROM receipt WHERE order_code = ?', [code]);
  assert.deepEqual(receipt, { subtotal: 72.5, discount: 7.25, total: 70.85, service_type: 'american' });
  assert.equal(await page.textContent('#total'), shown.total);
  assert.equal(await page.textContent('#service-type'), 'American Service');
  assert.equal(await page.isVisible('#print-receipt'), true);
  assert.equal(await stockOf(server, tea), 18);
  assert.equal(await stockOf(server, cake), 0);
  assert.deepEqual(errors, []);
});

test('the page fits a phone without sideways scrolling', async () => {
  const { page, errors } = await counterPage(390);
  await page.click('.product-btn[data-name="Kofta"]');
  await page.waitForFunction(() => document.querySelectorAll('#cart-lines tr').length === 1);
  assert.equal(await noHorizontalScroll(page), true);
  assert.deepEqual(errors, []);
});

// Quick taps on the tiles, with the stock questions slowed as on a busy
// network: every tap counts, each asks about the quantity it makes (never one
// an earlier tap already asked), and a payment asked for right after the last
// tap holds them all.
const TAP_CASES = [
  { name: 'a double click at 1280', width: 1280, delay: 0, double: 'Lemon', cart: [['Lemon', 2]] },
  { name: 'a double click at 1280, questions taking 150 ms', width: 1280, delay: 150, double: 'Lemon', cart: [['Lemon', 2]] },
  { name: 'two taps 110 ms apart at 390, questions taking 150 ms', width: 390, delay: 150, gap: 110,
    taps: ['Lemon', 'Lemon'], cart: [['Lemon', 2]] },
  { name: 'three quick taps at 390 with stock for two', width: 390, delay: 150, gap: 50,
    taps: ['Scarce', 'Scarce', 'Scarce'], cart: [['Scarce', 2]], warning: 'عذراً، الكمية المتوفرة من Scarce هي 2.0 فقط' },
  { name: 'a quick sale of 9 taps at 390, paid at once', width: 390, delay: 150, gap: 60, pay: true,
    taps: ['Lemon', 'Tea', 'Lemon', 'Kofta', 'Tea', 'Lemon', 'Kofta', 'Tea', 'Tea'],
    cart: [['Lemon', 3], ['Tea', 4], ['Kofta', 2]] },
];

test('every quick tap on a tile counts and asks about the quantity it makes', async () => {
  const wrong = [];
  for (const c of TAP_CASES) {
    const touch = c.width < 576;
    const { context, page, errors } = await signedInPage(browser, server, {
      contextOptions: { viewport: { width: c.width, height: 900 }, hasTouch: touch, isMobile: touch },
    });
    await page.goto(`${server.baseUrl}/POS/american_service`);
    const names = Object.fromEntries(await page.$$eval('.product-btn', (bs) => bs.map((b) => [b.dataset.productId, b.dataset.name])));
    const asked = await slowStockQuestions(page, '**/check_stock_american/**', c.delay);
    const tile = (name) => `.product-btn[data-name="${name}"]`;
    const tapped = c.double ? [c.double, c.double] : c.taps;
    if (c.double) {
      const box = await page.locator(tile(c.double)).boundingBox();
      await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    } else {
      await quickTaps(page, touch, c.taps.map(tile), c.gap);
    }
    let cart;
    if (c.pay) {
      await page.tap('#bar-pay');
      await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
      await Promise.all([page.waitForURL(/\/receipt_american\//), page.tap('#confirm-pay')]);
      cart = (await server.sql(
        'SELECT ri.product_name AS name, ri.quantity FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id ' +
        'WHERE r.order_code = ? ORDER BY ri.id', [page.url().split('/').pop()])).map((r) => [r.name, r.quantity]);
    } else {
      const count = c.cart.reduce((n, [, q]) => n + q, 0);
      // Long enough for every question; a dropped tap never comes.
      await page.waitForFunction((n) => document.getElementById('bar-count').textContent === String(n), count,
        { timeout: 30_000 }).catch(() => {});
      if (c.warning) await page.waitForSelector('#counter-alert .alert-warning', { timeout: 30_000 }).catch(() => {});
      await page.waitForTimeout(300);
      cart = await page.$$eval('#cart-lines tr', (rows) => rows.map((r) => [r.dataset.productId, Number(r.querySelector('.qty-value').textContent)]));
      cart = cart.map(([id, q]) => [names[id], q]);
    }
    // The lines of different products in any order: each product's questions wait for
    // each other, not for another product's, and a line comes with its first answer.
    const byName = (lines) => [...lines].sort(([a], [b]) => a.localeCompare(b));
    const want = { cart: byName(c.cart), asked: {}, warning: c.warning || '' };
    for (const name of tapped) (want.asked[name] ||= []).push(want.asked[name].length + 1);
    const got = { cart: byName(cart), asked: {}, warning: c.pay ? '' : await page.textContent('#counter-alert') };
    for (const [id, quantities] of Object.entries(askedByProduct(asked))) got.asked[names[id]] = quantities;
    if (!isDeepStrictEqual(got, want)) wrong.push({ case: c.name, got, want });
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
  assert.deepEqual(wrong, []);
});

test('leaving asks while the order has lines; an emptied order and a paid one leave quietly', async () => {
  const { page, errors } = await counterPage(1280);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.type());
    if (d.type() === 'beforeunload') d.dismiss(); else d.accept(); // stay; empty the order
  });
  const lines = () => page.$$eval('#cart-lines tr', (rows) => rows.length);
  await page.click('.product-btn[data-name="Lemon"]');
  await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
  await page.reload({ timeout: 3000 }).catch(() => {}); // refused: the page stays with its order
  assert.deepEqual(dialogs, ['beforeunload']);
  assert.equal(await lines(), 1);

  await page.click('#clear-cart');
  await page.waitForFunction(() => document.getElementById('bar-count').textContent === '0');
  await page.reload();
  assert.deepEqual(dialogs, ['beforeunload', 'confirm']);

  await page.click('.product-btn[data-name="Lemon"]');
  await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
  await page.click('#checkout-btn');
  await page.waitForSelector('#confirm-modal.show');
  await Promise.all([page.waitForURL(/\/receipt_american\//), page.click('#confirm-pay')]);
  assert.deepEqual(dialogs, ['beforeunload', 'confirm']);
  assert.deepEqual(errors, []);
});

// A sale stored whose answer never reaches the page (the connection cut after
// the server answered): the page says it does not know whether the sale was
// stored and keeps the cart as sent, and whether the cashier waits or pays
// again, the same sale goes again under its id and the page ends on its one
// receipt.
// The server stores the sale and answers; the page never hears it.
const answerLost = async (route) => { await route.fetch(); await route.abort('connectionreset'); };
// Stored, and answered as a busy server answers a request it may not have run.
const answeredBusy = async (route) => {
  await route.fetch();
  await route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, contentType: 'text/plain', body: 'Service Unavailable' });
};
const LOST_CASES = [
  { name: 'at 1280, the cashier waits', width: 1280, lost: 1, answer: answerLost, says: /لم يصل رد الخادم|تعذر الاتصال/ },
  { name: 'at 390, the cashier pays again, and that answer is lost too', width: 390, lost: 2, payAgain: true,
    answer: answerLost, says: /لم يصل رد الخادم|تعذر الاتصال/ },
  { name: 'at 390, answered 503 by a busy server, the cashier waits', width: 390, lost: 1, answer: answeredBusy,
    says: /الخادم مشغول الآن.*حاول مرة أخرى/ },
];

test('a sale whose answer is lost is shown as not known and ends on its one receipt', async () => {
  for (const [i, c] of LOST_CASES.entries()) {
    const name = `Lost sale ${i}`;
    const product = await addProduct(server, grill, { name, price: 7, stock: 10 });
    const touch = c.width < 576;
    const { context, page, errors } = await signedInPage(browser, server, {
      contextOptions: { viewport: { width: c.width, height: 900 }, hasTouch: touch, isMobile: touch },
    });
    await page.goto(`${server.baseUrl}/POS/american_service`);
    const posted = []; // the sale_id of each send
    await page.route('**/checkout_american', async (route) => {
      posted.push(JSON.parse(route.request().postData()).sale_id);
      return posted.length > c.lost ? route.continue() : c.answer(route);
    });
    const press = (selector) => (touch ? page.tap(selector) : page.click(selector));
    const payButton = touch ? '#bar-pay' : '#checkout-btn';
    const tile = `.product-btn[data-name="${name}"]`;

    await press(tile);
    await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
    await press(payButton);
    await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
    await press('#confirm-pay');
    // What the page shows once it says so, taken at once: the sale is sent again a few seconds later.
    const shown = await (await page.waitForFunction((id) => {
      const note = document.querySelector('[data-note="sale-unknown"]');
      return note && {
        note: note.textContent,
        count: document.getElementById('bar-count').textContent,
        tileDisabled: document.querySelector('.product-btn[data-product-id="' + id + '"]').disabled,
        plusDisabled: document.querySelector('#cart-lines tr[data-product-id="' + id + '"] .qty-plus').disabled,
        fits: document.documentElement.scrollWidth <= window.innerWidth,
      };
    }, product, { timeout: 30_000 })).jsonValue();
    assert.match(shown.note, /لا يُعرف إن سُجّل البيع/, c.name);
    assert.match(shown.note, c.says, c.name);
    assert.match(shown.note, /لا يمكن تعديل الطلب/, c.name);
    assert.doesNotMatch(shown.note, /تحديث الصفحة|أعد تحميل/, c.name);
    // The cart stays the sale that was sent.
    assert.deepEqual([shown.count, shown.tileDisabled, shown.plusDisabled, shown.fits], ['1', true, true, true], c.name);

    if (c.payAgain) await press(payButton);
    await page.waitForURL(/\/receipt_american\/ZV\d{6}$/, { timeout: 60_000 });
    const code = page.url().split('/').pop();
    const receipts = await server.sql(
      'SELECT DISTINCT r.order_code AS code FROM receipt r JOIN receipt_item i ON i.receipt_id = r.id ' +
      'WHERE i.product_name = ?', [name]);
    assert.deepEqual(receipts.map((r) => r.code), [code], c.name);
    assert.equal(await stockOf(server, product), 9, c.name);
    assert.ok(posted.length > c.lost, c.name);
    assert.equal(new Set(posted).size, 1, `${c.name}: one sale, sent ${posted.length} times under ${posted}`);
    assert.equal(await page.textContent('#service-type'), 'American Service');
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

// A refusal settles the sale: said as the server sent it, the cart is the
// cashier's again, and the next payment is a new sale under a new id.
test('a refused sale keeps the cart editable and the next payment is a new sale', async () => {
  const name = 'Refused once';
  const product = await addProduct(server, grill, { name, price: 6, stock: 10 });
  const { context, page, errors } = await signedInPage(browser, server, { contextOptions: { viewport: { width: 1280, height: 900 } } });
  await page.goto(`${server.baseUrl}/POS/american_service`);
  const posted = [];
  await page.route('**/checkout_american', (route) => {
    posted.push(JSON.parse(route.request().postData()).sale_id);
    return posted.length > 1 ? route.continue() : route.fulfill({ status: 400, json: { error: 'Invalid cart data' } });
  });
  const tile = `.product-btn[data-name="${name}"]`;
  const pay = async () => {
    await page.click('#checkout-btn');
    await page.waitForFunction(() => document.activeElement?.id === 'confirm-pay');
    await page.click('#confirm-pay');
  };
  await page.click(tile);
  await page.waitForFunction(() => document.getElementById('bar-count').textContent === '1');
  await pay();
  await page.waitForSelector('#counter-alert .alert-danger');
  assert.equal(await page.textContent('#counter-alert'), 'Invalid cart data');
  assert.equal(await page.isEnabled(tile), true);
  await page.click(tile);
  await page.waitForFunction(() => document.getElementById('bar-count').textContent === '2');
  await Promise.all([page.waitForURL(/\/receipt_american\//), pay()]);
  assert.equal(posted.length, 2);
  assert.notEqual(posted[0], posted[1]);
  const lines = await server.sql('SELECT quantity FROM receipt_item WHERE product_name = ?', [name]);
  assert.deepEqual(lines, [{ quantity: 2 }]);
  assert.equal(await stockOf(server, product), 8);
  assert.deepEqual(errors, []);
  await context.close();
});
