// The dashboard in Chromium: the administrator signs in, both charts are drawn,
// and the category filter redraws the best sellers from the server's answer.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { canvasHasInk, launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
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
    await page.waitForFunction(canvasHasInk, id);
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

test('long names fit the best-sellers chart whole or marked cut, and both charts read right to left, at 390 and 1280 px', async () => {
  const long = ['شاورما دجاج عربي بالثومية والمخلل والبطاطس الكبيرة جداً', 'Mixedgrillplatterfamilysizewithoutanyspacesatall'];
  const [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const receipt = await server.sql(
    `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount,
       created_at, statust, service_type) VALUES ('B2', 1, ?, 90, 0, 90, 'completed', 0, ?, 'active', 'table')`,
    [adminId, localNow()]);
  for (const [name, quantity] of [[long[0], 9], [long[1], 8]]) {
    await server.sql('INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status) VALUES (?, ?, ?, 10, ?)',
      [receipt.insertId, name, quantity, 'completed']);
  }
  const { context, page, errors } = await signedInPage(browser, server);
  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(`${server.baseUrl}/Qormel/Dashboard/dashboard`);
    await page.waitForFunction(canvasHasInk, 'top-products-chart');
    const top = await page.evaluate(() => {
      const chart = Chart.getChart('top-products-chart');
      const axis = chart.scales.y;
      const ctx = chart.ctx;
      ctx.save();
      ctx.font = Chart.helpers.toFont(axis.options.ticks.font).string;
      const ticks = axis.ticks.map((t) => [].concat(t.label));
      const widest = Math.max(...ticks.flat().map((line) => ctx.measureText(line).width));
      ctx.restore();
      return {
        names: chart.data.labels, ticks, widest, axisWidth: axis.width,
        axisLeft: axis.left, areaRight: chart.chartArea.right, canvasWidth: chart.width,
        zeroX: chart.scales.x.getPixelForValue(0), topX: chart.scales.x.getPixelForValue(9),
      };
    });
    assert.deepEqual(top.names.slice(0, 2), long, 'the chart keeps the whole names for its tooltip');
    // Each name is drawn within its axis: whole, or cut and marked "…".
    assert.ok(top.widest <= top.axisWidth, `names ${top.widest} px wide on an axis of ${top.axisWidth} px at ${width}`);
    for (const [i, name] of long.entries()) {
      // Direction marks keep "…" at the end of a cut name; they take no room.
      const shown = top.ticks[i].join(' ').replace(/[\u200e\u200f]/g, '');
      assert.ok(shown === name || (shown.endsWith('…') && name.startsWith(shown.slice(0, -1))), shown);
    }
    // Right to left: the names on the right, the bars growing leftwards.
    assert.ok(top.axisLeft >= top.areaRight, 'names to the right of the bars');
    assert.ok(top.zeroX > top.topX, 'bars grow leftwards');

    const monthly = await page.evaluate(() => {
      const chart = Chart.getChart('monthly-chart');
      const months = JSON.parse(document.getElementById('dashboard').dataset.figures).months;
      const at = (month) => chart.scales.x.getPixelForValue(chart.data.labels.indexOf(month));
      return {
        first: at(months[0]), last: at(months.at(-1)), count: chart.data.labels.length,
        amountsLeft: chart.scales.y.left, areaRight: chart.chartArea.right,
      };
    });
    assert.equal(monthly.count, 12);
    assert.ok(monthly.first > monthly.last, 'the first month on the right');
    assert.ok(monthly.amountsLeft >= monthly.areaRight, 'amounts on the right-hand axis');
    assert.ok(await noHorizontalScroll(page), `fits ${width}`);
    await page.screenshot({ path: `/tmp/dashboard-${width}.png`, fullPage: true });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
