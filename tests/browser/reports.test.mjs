// The report pages in Chromium: a manager opens each from the menu, filters by
// dates, reads the figures and sees the charts drawn, on a phone and a desktop.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { canvasHasInk, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { DAY, NEXT_DAY, seedReports } from '../lib/report_fixtures.mjs';

// Markup stays text; the "/" stays inside the name's one path segment.
const ODD = '<img src=x onerror="document.title=1"> & Co/Sons';
let server;
let browser;
let session;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const ids = await seedReports(server);
  // A supplier name that must stay text on the page.
  const odd = await server.sql('INSERT INTO supplier (name, created_at) VALUES (?, NOW())', [ODD]);
  await server.sql(
    `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status, created_at)
     VALUES ('INV-ODD', ?, ?, '2026-03-10 10:00:00', 5, 0, 0, 5, 'completed', NOW())`, [odd.insertId, ids.admin]);
  session = await signedInPage(browser, server);
  session.page.on('console', (m) => { if (m.type() === 'error') session.errors.push(m.text()); });
});
after(async () => {
  await session?.context.close();
  await browser?.close();
  await server?.stop();
});

async function filterByDates(page, start, end) {
  await page.fill('#start_date', start);
  await page.fill('#end_date', end);
  await Promise.all([page.waitForNavigation(), page.click('#filters button[type=submit]')]);
}

async function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

const chartLabels = (page, id) => page.evaluate((c) => Chart.getChart(c).data.labels, id);

test('each report opens from the menu, filters by dates and draws its chart, at 1280 and 390 px', async () => {
  const { page, errors } = session;
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });

    await page.goto(`${server.baseUrl}/Qormel/Dashboard/dashboard`);
    if (width === 390) await page.click('.navbar-toggler');
    await page.click('text=التقارير');
    await Promise.all([page.waitForNavigation(), page.click('#reports-menu >> text=المبيعات')]);
    assert.equal(new URL(page.url()).pathname, '/reports/sales');
    await filterByDates(page, DAY, DAY);
    assert.equal(await page.inputValue('#start_date'), DAY, 'the form keeps the filter');
    assert.equal(await page.textContent('#total-sales'), '192.50');
    assert.equal(await page.textContent('#receipts-count'), '5');
    await page.waitForFunction(canvasHasInk, 'users-chart');
    assert.deepEqual(await chartLabels(page, 'users-chart'), ['sara', 'omar']);
    assert.equal(await page.locator('#receipts tbody tr').count(), 5);
    assert.ok(await fitsWidth(page), `sales at ${width}`);

    await page.goto(`${server.baseUrl}/reports/daily-product-sales`);
    await filterByDates(page, DAY, NEXT_DAY);
    assert.equal(await page.textContent('#total-amount'), '240.00');
    assert.equal(await page.textContent('#total-quantity'), '12');
    await page.waitForFunction(canvasHasInk, 'products-chart');
    assert.deepEqual(await chartLabels(page, 'products-chart'), ['Burger', 'Tea', 'Cake', 'Mystery']);
    assert.ok(await fitsWidth(page), `daily sales at ${width}`);

    await page.goto(`${server.baseUrl}/reports/return-products`);
    await filterByDates(page, DAY, DAY);
    assert.equal(await page.textContent('#total-returned-amount'), '130.00');
    await page.waitForFunction(canvasHasInk, 'returns-chart');
    assert.ok(await fitsWidth(page), `returns at ${width}`);

    await page.goto(`${server.baseUrl}/reports/supplier-purchases`);
    await filterByDates(page, DAY, DAY);
    assert.equal(await page.textContent('#total-amount'), '155.00');
    await page.waitForFunction(canvasHasInk, 'suppliers-chart');
    assert.ok((await chartLabels(page, 'suppliers-chart')).includes(ODD));
    await page.click('button[data-supplier="Fresh Farm"]');
    await page.waitForFunction(() => document.querySelectorAll('#supplier-invoices-body tr').length === 2);
    assert.deepEqual(await page.$$eval('#supplier-invoices-body tr td:first-child', (tds) => tds.map((t) => t.textContent)),
      ['INV-2', 'INV-1']);
    await page.locator('#suppliers tbody tr').filter({ hasText: '<img src=x' }).locator('button').click();
    await page.waitForFunction(() => document.querySelectorAll('#supplier-invoices-body tr').length === 1);
    assert.equal(await page.textContent('#supplier-invoices-title'), ODD);
    assert.equal(await page.locator('#supplier-invoices img').count(), 0);
    assert.ok(await fitsWidth(page), `suppliers at ${width}`);

    await page.goto(`${server.baseUrl}/reports/stock-management`);
    await page.fill('#product-search', 'K-');
    assert.equal(await page.locator('#products tbody tr:visible').count(), 7);
    assert.ok(await fitsWidth(page), `stock at ${width}`);
  }
  assert.deepEqual(errors, []);
});

test('empty results say why: a search with no match, a reversed date range, no "page 1 of 0"', async () => {
  const { page, errors } = session;
  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: 900 });

    await page.goto(`${server.baseUrl}/reports/stock-management`);
    const noMatch = page.locator('#no-matching-products');
    assert.equal(await noMatch.isVisible(), false);
    await page.fill('#product-search', 'no product is called this');
    assert.equal(await noMatch.innerText(), 'لا توجد منتجات تطابق البحث.');
    assert.equal(await page.locator('#products').isVisible(), false);
    await page.fill('#product-search', 'K-');
    assert.equal(await noMatch.isVisible(), false);
    assert.ok(await fitsWidth(page), `stock at ${width}`);

    // The start after the end: the pages say so, whichever form of range they take.
    for (const path of ['/reports/sales', '/reports/return-products', '/reports/daily-product-sales', '/reports/supplier-purchases']) {
      await page.goto(`${server.baseUrl}${path}?start_date=${NEXT_DAY}&end_date=${DAY}`);
      const note = page.locator('#reversed-range');
      assert.equal(await note.innerText(), 'تاريخ البداية بعد تاريخ النهاية، فلا توجد أيام في هذه الفترة. بدّل التاريخين.', path);
      await page.fill('#end_date', NEXT_DAY);
      assert.equal(await note.count(), 0, `${path}: gone once the range is the right way round`);
      assert.ok(await fitsWidth(page), `${path} at ${width}`);
    }
    await page.goto(`${server.baseUrl}/reports/sales?start_date=${DAY}&end_date=${DAY}`);
    assert.equal(await page.locator('#reversed-range').count(), 0);

    // An empty report names no page at all.
    for (const path of ['/reports/sales', '/reports/return-products']) {
      await page.goto(`${server.baseUrl}${path}?start_date=1999-01-01&end_date=1999-01-02`);
      assert.doesNotMatch(await page.locator('main').innerText(), /صفحة \d+ من 0/, path);
    }
  }
  assert.deepEqual(errors, []);
});
