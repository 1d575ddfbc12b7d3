// The table-service page's use of the receipts: today's checked-out tables
// with their end, and the kitchen ticket of what was just added.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue } from '../lib/pos_fixtures.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'grill');
  await addProduct(server, cat, { name: 'Kofta', price: 40, stock: 20 });
  await addProduct(server, cat, { name: 'Tea', price: 10, stock: 20 });
  await addTables(server, [1, 2, 3, 4]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const openScreen = () => signedInPage(browser, server);

const card = (n) => `.table-card[data-table="${n}"]`;

test('a checked-out table is listed until the waiter ends it', async () => {
  const { context, page, errors } = await openScreen();
  await page.request.post(`${server.baseUrl}/save_cart/2`, { data: { cart: [{ product_name: 'Kofta', quantity: 1 }] } });
  const { redirect_url: url } = await (await page.request.post(`${server.baseUrl}/checkout/2`, { data: {} })).json();
  const code = url.split('/').pop();

  await page.goto(`${server.baseUrl}/POS/pos`);
  const row = `#history-lines tr[data-order-code="${code}"]`;
  await page.waitForSelector(row);
  assert.equal(await page.getAttribute(`${row} a`, 'href'), url);
  assert.equal(await page.textContent(`${row} td:nth-child(2)`), '2');
  assert.equal(await page.textContent(`${row} td:nth-child(4)`), '40.00');

  await page.click(`${row} .end-table`);
  await page.click('#pos-confirm-ok');
  await page.waitForSelector(row, { state: 'detached' });
  assert.equal(await page.isVisible('#history-empty'), true);
  const [{ statust }] = await server.sql('SELECT statust FROM receipt WHERE order_code = ?', [code]);
  assert.equal(statust, 'ended');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the kitchen gets what was added (saved first), and on its own action the whole order', async () => {
  const { context, page, errors } = await openScreen();
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.waitForSelector('#pos-app[data-live="1"]');
  await page.click(card(4));
  await page.click('.product-btn[data-name="Kofta"]');
  await page.click('#save-cart');
  await page.waitForSelector('#pos-alert .alert-success');
  await page.click('.product-btn[data-name="Tea"]');
  await page.click('.product-btn[data-name="Tea"]');
  await page.waitForFunction(() => document.querySelector('#cart-lines tr[data-product="Tea"] .qty-value')?.textContent === '2');

  const ticketLines = (ticket) => ticket.$$eval('#ticket-lines tr', (rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())));

  const [added] = await Promise.all([context.waitForEvent('page'), page.click('#kitchen-ticket')]);
  await added.waitForURL(/\/Receipt\/print_kitchen\/4\?new_items=/);
  await added.waitForSelector('#kitchen-ticket');
  // Nothing had gone to the kitchen from this screen: the saved kofta goes with the teas.
  assert.deepEqual(await ticketLines(added), [['Kofta', '1'], ['Tea', '2']]);
  assert.equal(await added.textContent('#ticket-table'), '4');
  assert.deepEqual((await cartLines(server, 4)).map((l) => l.quantity), [1, 2]);

  const [whole] = await Promise.all([context.waitForEvent('page'), page.click('#kitchen-whole')]);
  await whole.waitForURL(/\/Receipt\/print_kitchen\/4$/);
  await whole.waitForSelector('#kitchen-ticket');
  assert.deepEqual(await ticketLines(whole), [['Kofta', '1'], ['Tea', '2']]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a kitchen ticket whose page answers 503 in its tab is not counted as sent: the next ticket holds its lines', async () => {
  const { context, page, errors } = await openScreen();
  await page.goto(`${server.baseUrl}/POS/pos`);
  await page.waitForSelector('#pos-app[data-live="1"]');
  await page.click(card(3));
  await page.click('.product-btn[data-name="Kofta"]');
  await page.click('#save-cart');
  await page.waitForSelector('#pos-alert .alert-success');

  await context.route('**/Receipt/print_kitchen/**', (route) =>
    route.fulfill({ status: 503, contentType: 'text/plain', body: 'Service Unavailable', headers: { 'Retry-After': '5' } }));
  const [failed] = await Promise.all([context.waitForEvent('page'), page.click('#kitchen-ticket')]);
  await failed.waitForURL(/\/Receipt\/print_kitchen\/3\?new_items=/);
  await page.waitForSelector('#pos-alert .alert-danger');
  assert.match(await page.textContent('#pos-alert'), /لم تصل تذكرة المطبخ لطاولة 3/);
  assert.doesNotMatch(await page.textContent('#pos-alert'), /أرسلت الإضافات للمطبخ/);
  await failed.close();

  await context.unroute('**/Receipt/print_kitchen/**');
  const [again] = await Promise.all([context.waitForEvent('page'), page.click('#kitchen-ticket')]);
  await again.waitForSelector('#kitchen-ticket');
  assert.deepEqual(await again.$$eval('#ticket-lines tr', (rows) => rows.map((r) => r.cells[0].textContent.trim())),
    ['Kofta']);
  await page.waitForSelector('#pos-alert .alert-success');
  assert.equal(await page.textContent('#pos-alert'), 'أرسلت الإضافات للمطبخ');
  assert.deepEqual(errors, []);
  await context.close();
});
