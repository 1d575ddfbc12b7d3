// Every page a signed-in manager opens fits a phone and a desktop: no
// horizontal scrolling, no script errors, names shown as text, the whole menu
// of the user's flags. The data is made awkward on purpose: long names without
// spaces, markup in names, a long company and branch name, an invoice number
// and a supplier name holding "/". On a phone every field and tab is a finger tall.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { cutCells, launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, addRecipeLine, addTables, seedCatalogue } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';

const PAGES = [
  '/Qormel/Dashboard/dashboard', '/POS/pos', '/POS/american_service', '/users', '/settings',
  '/products-management', '/products', '/purchase_products', '/list_purchases', '/inventory/count',
  '/inventory_report?inventory_count=1', '/damaged_products', '/reports/sales', '/reports/return-products',
  '/reports/stock-management', '/reports/daily-product-sales', '/reports/supplier-purchases',
  '/receipt_details/LAYOUT01', '/receipt_american/LAYOUT01', '/receipt/2', '/Receipt/print_kitchen/2',
  `/purchase_details/${encodeURIComponent('2024/001')}`,
];

const LONG = 'Extraordinarilylongproductnamewithoutanyspaces' + 'X'.repeat(30);
const COMPANY = 'مطعم ليالي الشام للمأكولات الشرقية والمشويات';
const BRANCH = 'فرع مدينة نصر - القاهرة الجديدة';
// Links of the administrator's menu: every page shows all of them.
const MENU = ['/Qormel/Dashboard/dashboard', '/reports/sales', '/POS/pos', '/POS/american_service', '/products-management',
  '/products', '/inventory/count', '/damaged_products', '/users', '/settings'];

// Fields and tabs a finger has to hit; check boxes and radios are hit through their labels.
const TAPPED = ['input:not([type=checkbox]):not([type=radio]):not([type=hidden])', 'select', 'textarea',
  '[role=tab]', '.nav-tabs .nav-link', '.nav-pills .nav-link'].join(', ');

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const cat = await seedCatalogue(server, '<i>layout</i>');
  const flour = await addProduct(server, cat, { name: `<b>${LONG}</b>`, stock: 12.5, ingredient: true });
  const cake = await addProduct(server, cat, { name: `كعكة ${LONG}`, type: 'kit', price: 123456.75, tax: true });
  await addRecipeLine(server, cake, flour, 0.25);
  await addTables(server, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  await addReceipt(server, {
    orderCode: 'LAYOUT01', subtotal: 123456.75, total: 140740.7, items: [{ name: `كعكة ${LONG}`, quantity: 1, price: 123456.75 }],
  });
  await server.sql(
    "INSERT INTO inventory_count (name, user_id, created_at) SELECT 'Count 2026-01-01 10:00', id, NOW() FROM `user` LIMIT 1");
  PAGES.push(`/products-management/product/edit/${cake}`);
  // A cart on table 2: its receipt page is the preview.
  await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (2, ?, 1, 123456.75)', [cake]);
  const supplier = await server.sql("INSERT INTO supplier (name, created_at) VALUES ('الشرق / للتوريدات', NOW())");
  await insertPurchase(server, '2024/001', {
    supplierId: supplier.insertId, date: '2026-01-01 10:00:00', subtotal: 10, total: 10,
    items: [{ name: `<b>${LONG}</b>`, quantity: 2, price: 5 }],
  });
  // Figures a phone must not break: a wide invoice line, a fine stock, a long user name.
  await insertPurchase(server, 'FIG-1', {
    supplierId: supplier.insertId, date: '2026-01-02 10:00:00', subtotal: 3309100, total: 3309100,
    items: [{ name: LONG, quantity: 3309.1, price: 1000 }, { name: 'Flour', quantity: 1, price: 1000 }],
  });
  await addProduct(server, cat, { name: 'Sugar', stock: 22480.125, ingredient: true });
  const clerk = await server.sql("INSERT INTO `user` (username, password, created_at) VALUES ('cashier_ahmed_2', 'x', NOW())");
  await server.sql('INSERT INTO user_permission (user_id) VALUES (?)', [clerk.insertId]);
  await server.sql('DELETE FROM company_settings');
  await server.sql('INSERT INTO company_settings (company_name, branch_name, created_at) VALUES (?, ?, NOW())',
    [COMPANY, BRANCH]);
  await server.sql(
    `INSERT INTO inventory (count_id, product_id, previous_quantity, current_quantity, difference, user_id, created_at)
     SELECT c.id, ?, 10, 12.5, 2.5, c.user_id, NOW() FROM inventory_count c LIMIT 1`, [flour]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

for (const [label, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
  test(`every page fits a ${label} without horizontal scrolling`, async () => {
    const { context, page, errors } = await signedInPage(browser, server);
    await page.setViewportSize({ width, height });
    const wide = [];
    const small = [];
    for (const path of PAGES) {
      const res = await page.goto(server.baseUrl + path);
      assert.equal(res.status(), 200, path);
      assert.doesNotMatch(page.url(), /system-error|login/, path);
      await page.waitForLoadState('networkidle');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (overflow > 0) wide.push(`${path} (+${overflow}px)`);
      // The whole name is one hover away; the menu holds every link of the user's flags.
      assert.equal(await page.getAttribute('.navbar-brand', 'title'), `${COMPANY} — ${BRANCH}`, path);
      const links = await page.$$eval('#mainNav a[href]', (as) => as.map((a) => a.getAttribute('href')));
      assert.deepEqual(MENU.filter((href) => !links.includes(href)), [], path);
      if (width < 576) {
        const under = await page.$$eval(TAPPED, (els) => els.flatMap((el) => {
          const box = el.getBoundingClientRect();
          if (!box.width || !box.height || box.height >= 40) return []; // hidden, or tall enough
          return [`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} ${box.height.toFixed(1)}px`];
        }));
        small.push(...under.map((what) => `${path}: ${what}`));
      }
      if (width >= 1280) {
        // The desktop menu and the sign-out button sit on one line.
        const middles = await page.$$eval('#mainNav .frame-menu > .nav-item, #mainNav > a', (els) => els.map((el) => {
          const box = el.getBoundingClientRect();
          return box.top + box.height / 2;
        }));
        assert.ok(Math.max(...middles) - Math.min(...middles) < 8, `${path}: the menu wraps (${middles})`);
      }
      // Markup in a name arrives as text: no <b> or <i> element was made from it.
      assert.equal(await page.locator('b:has-text("Extraordinarily"), i:has-text("layout")').count(), 0, path);
    }
    assert.deepEqual(wide, []);
    assert.deepEqual(small, [], 'fields and tabs under 40 px on a phone');
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('on a phone no figure or user name breaks over two lines, no cell covers another, and a scrolling table says so', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.setViewportSize({ width: 390, height: 844 });
  // Cells holding one word (a figure, a user name) whose text runs over more than one line.
  const brokenCells = (selector) => page.$$eval(selector, (cells) => cells.flatMap((cell) => {
    const text = cell.textContent.trim();
    if (!text || /\s/.test(text)) return [];
    const range = document.createRange();
    range.selectNodeContents(cell);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return lines.size > 1 ? [text] : [];
  }));
  const broken = [];
  for (const [path, selector, expected] of [
    ['/purchase_details/FIG-1', '.invoice-page .table td:not(.line-name)', '3309100.00'],
    ['/inventory/count', '#count-table td.stock', '22480.125'],
    ['/users', '#users-table td.user-name', 'cashier_ahmed_2'],
  ]) {
    await page.goto(server.baseUrl + path);
    await page.waitForLoadState('networkidle');
    assert.ok((await page.$$eval(selector, (cells) => cells.map((c) => c.textContent.trim()))).includes(expected), path);
    broken.push(...(await brokenCells(selector)).map((text) => `${path}: ${text}`));
  }

  await page.goto(server.baseUrl + '/products-management');
  await page.waitForLoadState('networkidle');
  // Cells cut by the pinned row buttons, as the box rests: a column over part
  // of a figure (a cell beneath them whole is hidden, as one scrolled away is).
  const covered = await cutCells(page);
  // And after a swipe along the ingredients table, once it comes to rest.
  await page.$eval('#ingredients-table', (t) => t.closest('.table-responsive').scrollBy({ left: -70 }));
  await page.waitForTimeout(400);
  covered.push(...await cutCells(page));
  const unmarked = await page.$$eval('.table-responsive', (boxes) => boxes.flatMap((box) => {
    if (box.scrollWidth <= box.clientWidth + 1) return [];
    const hint = getComputedStyle(box, '::before').content;
    return box.classList.contains('scrolls') && hint.includes('اسحب') ? [] : [box.querySelector('table').id];
  }));
  const ingredientsScroll = await page.$eval('#ingredients-table', (t) => t.closest('.table-responsive').scrollWidth >
    t.closest('.table-responsive').clientWidth);
  assert.deepEqual({ broken, covered, unmarked, ingredientsScroll }, { broken: [], covered: [], unmarked: [], ingredientsScroll: true });
  assert.deepEqual(errors, []);
  await context.close();
});
