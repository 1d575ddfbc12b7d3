// On a phone, a table wider than the screen scrolls inside its box, and the
// buttons of each row (edit, delete, view) stay on screen without scrolling it,
// never over part of a cell.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, cutCells, launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';

const LONG = 'مطعم ليالي الشام للمأكولات الشرقية والمشويات';
// Names of one word, far wider than a phone: they can only break inside.
const ONE_WORD = 'Extraordinarilylongproductnamewithoutanyspaces' + 'X'.repeat(30);
const PAGES = ['/users', '/settings', '/products-management', '/list_purchases'];

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, 'المشويات الشرقية');
  const flour = await addProduct(server, cat, { name: `دقيق ${LONG}`, stock: 12.5, ingredient: true });
  await addProduct(server, cat, { name: `كعكة ${LONG}`, type: 'kit', price: 123456.75, tax: true });
  await addProduct(server, cat, { name: 'عصير ليمون', price: 15, stock: 40 });
  const longSupplier = await server.sql('INSERT INTO supplier (name, created_at) VALUES (?, NOW())', [`Supplier${ONE_WORD}`]);
  await addProduct(server, { ...cat, supplierId: longSupplier.insertId }, { name: ONE_WORD, price: 7.5, stock: 3 });
  await server.sql("UPDATE supplier SET phone = '01001234567', email = 'orders@example.com'");
  await server.sql('INSERT INTO preparation_methods (product_id, preparation_method, prep_time, notes) VALUES (?, ?, 5, ?)',
    [flour, 'اخلط', LONG]);
  await server.sql('INSERT INTO discount (name, percentage, active, created_at) VALUES (?, 12.5, 1, NOW())', [LONG.slice(0, 50)]);
  await insertPurchase(server, 'SUPPLIER-INVOICE-2024-0000004567', { supplierId: cat.supplierId, total: 123456.78 });
  const admin = await signedIn(client, server);
  await admin.postJson('/users', {
    username: 'cashier_with_a_rather_long_name', password: 'x',
    permissions: Object.fromEntries(['can_view_reports', 'can_manage_inventory', 'can_access_tables_section',
      'can_manage_products', 'can_view_purchase_history', 'can_view_purchase_edit'].map((f) => [f, true])),
  });
  await server.sql('UPDATE user_permission SET can_manage_categories = 1, can_manage_suppliers = 1, can_view_purchase_edit = 1');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('row buttons stay on screen at 390 px; nothing scrolls the page sideways', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 390, height: 844 });
  const off = [];
  for (const path of PAGES) {
    await page.goto(server.baseUrl + path);
    await page.waitForLoadState('networkidle');
    const buttons = await page.$$eval('table tbody tr > td:last-child .btn', (els) => els
      .filter((el) => el.offsetParent !== null)
      .map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent.trim(), left: r.left, right: r.right };
      }));
    assert.ok(buttons.length > 0, `${path} has row buttons`);
    for (const b of buttons) if (b.left < 0 || b.right > 390) off.push(`${path}: ${b.text} at ${Math.round(b.left)}..${Math.round(b.right)}`);
    assert.ok(await noHorizontalScroll(page), `${path} scrolls sideways`);
    await page.screenshot({ path: `/tmp/phone-tables${path.replace(/\W+/g, '-')}.png`, fullPage: true });
  }
  assert.deepEqual(off, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a resize leaves a scrolling table where it was', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(server.baseUrl + '/products-management');
  await page.waitForLoadState('networkidle');
  const offsets = () => page.$$eval('.table-responsive.scrolls-pinned', (boxes) => boxes.map((b) => Math.round(b.scrollLeft)));
  const before = await offsets();
  assert.ok(before.length > 0, 'a table scrolls at 390 px');
  // A phone fires resize as its address bar comes and goes, the width unchanged.
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await page.waitForTimeout(200);
  }
  assert.deepEqual(await offsets(), before);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a table with pinned row buttons opens at its start with every cell whole at 390 px, and rests so after swipes', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 390, height: 844 });
  const wrong = [];
  let pinned = 0;
  const boxes = '.table-responsive.scrolls-pinned';
  for (const path of PAGES) {
    await page.goto(server.baseUrl + path);
    await page.waitForLoadState('networkidle');
    pinned += await page.locator(boxes).count();
    const moved = await page.$$eval(boxes, (bs) => bs.filter((b) => b.scrollLeft !== 0).map((b) => b.querySelector('table').id));
    wrong.push(...moved.map((id) => `${path}: ${id} does not open at its start`));
    wrong.push(...(await cutCells(page, { boxEdges: true })).map((c) => `${path} on opening: ${c}`));
    // A word wider than the room beside the buttons breaks across all of that
    // room, never down a column a letter or two wide.
    const squeezed = await page.$$eval('.table-responsive tbody tr', (rows) => rows.flatMap((row) => {
      const actions = row.querySelector(':scope > .row-actions');
      if (!actions) return [];
      const room = row.closest('.table-responsive').clientWidth - actions.getBoundingClientRect().width;
      const oneLongWord = (cell) => {
        const texts = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let t = texts.nextNode(); t; t = texts.nextNode()) if (/\S{40}/.test(t.data)) return true;
        return false;
      };
      return [...row.cells].flatMap((c) => {
        const width = c.getBoundingClientRect().width;
        return width > 0 && width < room - 1 && oneLongWord(c)
          ? [`${row.closest('table').id}: ${c.textContent.trim().slice(0, 24)} in ${Math.round(width)} of ${Math.round(room)} px`] : [];
      });
    }));
    wrong.push(...squeezed.map((c) => `${path}: ${c}`));
    // Swipes along each table, toward its end and back, each left to come to rest.
    for (const along of [1, 1, -3]) {
      await page.$$eval(boxes, (bs, d) => bs.forEach((b) => b.scrollBy({ left: getComputedStyle(b).direction === 'rtl' ? -d : d })), along * 90);
      await page.waitForTimeout(400);
      const swipe = along > 0 ? 'a swipe toward its end' : 'a swipe back to its start';
      wrong.push(...(await cutCells(page)).map((c) => `${path} after ${swipe}: ${c}`));
    }
  }
  assert.ok(pinned >= 3, `${pinned} tables with pinned buttons scroll at 390 px`);
  assert.deepEqual(wrong, []);
  assert.deepEqual(errors, []);
  await context.close();
});
