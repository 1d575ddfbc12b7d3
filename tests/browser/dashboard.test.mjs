// The dashboard in Chromium: the administrator signs in, both charts are drawn,
// and the category filter redraws the best sellers from the server's answer.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { canvasHasInk, launchBrowser, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue } from '../lib/pos_fixtures.mjs';

const pad = (n) => String(n).padStart(2, '0');
const localNow = (d = new Date()) =>
  `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:00`;

let server;
let browser;
let drinksId;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'drinks');
  drinksId = cat.categoryId;
  await addProduct(server, cat, { name: 'Tea' });
  const [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const receipt = await server.sql(
    `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount,
       created_at, statust, service_type) VALUES ('B1', 1, ?, 90, 0, 90, 'completed', 0, ?, 'active', 'table')`,
    [adminId, localNow()]);
  for (const [name, quantity] of [['Tea', 4], ['Cake', 5]]) {
    await server.sql('INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status) VALUES (?, ?, ?, 10, ?)',
      [receipt.insertId, name, quantity, 'completed']);
  }
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the administrator signs in and sees the figures and both charts drawn; the category filter redraws', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

  await page.goto(`${server.baseUrl}/login`);
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin-test-pass');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/Qormel/Dashboard/dashboard');

  assert.equal(await page.textContent('#total-sales'), '90.00');
  assert.equal(await page.textContent('#top-performer-name'), 'admin');
  for (const id of ['monthly-chart', 'top-products-chart']) {
    await page.waitForFunction(canvasHasInk, id, { timeout: 5000 });
  }
  const labels = () => page.evaluate(() => Chart.getChart('top-products-chart').data.labels);
  assert.deepEqual(await labels(), ['Cake', 'Tea']);

  const answer = page.waitForResponse((r) => r.url().endsWith(`/get_top_products/${drinksId}`));
  await page.selectOption('#top-products-category', String(drinksId));
  assert.equal((await answer).status(), 200);
  await page.waitForFunction(() => Chart.getChart('top-products-chart').data.labels.length === 1);
  assert.deepEqual(await labels(), ['Tea']);

  await page.selectOption('#top-products-category', '');
  assert.deepEqual(await labels(), ['Cake', 'Tea']);
  assert.deepEqual(errors, []);
});
