// A manager counts the storeroom on the count page, reads the count's report,
// and writes off a damaged product, at phone and desktop widths.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

for (const [label, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
  test(`count, report and write-off on a ${label}`, async () => {
    const cat = await seedCatalogue(server, label);
    const sugar = await addProduct(server, cat, { name: `Sugar ${label}`, stock: 10, ingredient: true });
    const cups = await addProduct(server, cat, { name: `<b>Cups</b> ${label}`, stock: 4 });
    const { context, page, errors } = await signedInPage(browser, server);
    await page.setViewportSize({ width, height });
    page.on('dialog', (dialog) => dialog.accept());

    await page.goto(server.baseUrl + '/inventory/count');
    assert.ok(await noHorizontalScroll(page));
    assert.ok((await page.locator(`tr[data-product-id="${cups}"] td.item-name`).innerText()).startsWith(`<b>Cups</b> ${label}`));
    const sugarRow = page.locator(`tr[data-product-id="${sugar}"]`);
    await sugarRow.locator('.actual-count').fill('7.5');
    assert.equal(await sugarRow.locator('.difference').innerText(), '-2.5');
    await page.locator(`tr[data-product-id="${cups}"] .actual-count`).fill('6');
    assert.equal(await page.locator(`tr[data-product-id="${cups}"] .difference`).innerText(), '+2');
    await page.screenshot({ path: `/tmp/stock-count-${label}.png`, fullPage: true });
    await Promise.all([page.waitForURL(/\/inventory_report\?inventory_count=\d+$/), page.click('#save-count')]);
    assert.deepEqual([await stockOf(server, sugar), await stockOf(server, cups)], [7.5, 6]);

    const rows = page.locator('#records-table tbody tr');
    assert.equal(await rows.count(), 2);
    assert.match(await rows.nth(0).innerText(), /Sugar/);
    assert.equal(await page.locator('#records-table .difference').first().innerText(), '-2.5');
    assert.ok(await noHorizontalScroll(page));
    await page.screenshot({ path: `/tmp/stock-report-${label}.png`, fullPage: true });

    await page.goto(server.baseUrl + '/damaged_products');
    assert.ok(await noHorizontalScroll(page));
    await page.selectOption('#damaged-product', String(sugar));
    await page.fill('#damaged-quantity', '0.5');
    await page.fill('#damaged-reason', `wet bag ${label}`);
    await Promise.all([page.waitForEvent('load'), page.click('#damaged-submit')]);
    assert.equal(await stockOf(server, sugar), 7);
    await page.locator('#damaged-table tbody tr', { hasText: `wet bag ${label}` }).waitFor();

    // Asking for more than the stock is refused on the page, and nothing moves.
    await page.selectOption('#damaged-product', String(cups));
    await page.fill('#damaged-quantity', '100');
    await page.fill('#damaged-reason', 'lost');
    await page.click('#damaged-submit');
    await page.getByText('The requested quantity is greater than the available stock').waitFor();
    assert.equal(await stockOf(server, cups), 6);
    await page.screenshot({ path: `/tmp/stock-damaged-${label}.png`, fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('the count page warns before typed figures are lost; empty searches and counts say so; a write-off is announced', async () => {
  const cat = await seedCatalogue(server, 'warn');
  const salt = await addProduct(server, cat, { name: 'Salt warn', stock: 3, ingredient: true });
  const { context, page, errors } = await signedInPage(browser, server);
  const dialogs = [];
  let stay = true;
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.type());
    if (dialog.type() === 'beforeunload' && stay) await dialog.dismiss();
    else await dialog.accept();
  });
  await page.goto(server.baseUrl + '/inventory/count');

  // Nothing typed: a reload goes ahead without asking.
  await page.reload();
  assert.deepEqual(dialogs, []);

  // A typed figure: a reload asks first, and staying keeps the figure.
  const input = page.locator(`tr[data-product-id="${salt}"] .actual-count`);
  await input.click();
  await page.keyboard.type('2');
  // The reload stays, refused: only its question is waited for.
  await Promise.all([page.waitForEvent('dialog'), page.reload({ timeout: 2000 }).catch(() => {})]);
  assert.deepEqual(dialogs, ['beforeunload']);
  assert.equal(await input.inputValue(), '2');
  // Leaving by a link asks too; agreeing leaves.
  stay = false;
  await Promise.all([page.waitForURL('**/inventory_report'), page.click('a[href="/inventory_report"]')]);
  assert.deepEqual(dialogs, ['beforeunload', 'beforeunload']);

  // The count report: a selected count without records says that, not "choose a count".
  const empty = await server.sql(
    "INSERT INTO inventory_count (name, user_id, created_at) SELECT 'Empty count', id, NOW() FROM `user` WHERE username = 'admin'");
  await page.goto(`${server.baseUrl}/inventory_report?inventory_count=${empty.insertId}`);
  assert.equal(await page.locator(`#count-list a[data-count-id="${empty.insertId}"].active`).count(), 1);
  assert.equal(await page.locator('#no-records').innerText(), 'لا توجد سجلات في عملية الجرد هذه.');
  await page.goto(`${server.baseUrl}/inventory_report`);
  assert.equal(await page.locator('#no-records').innerText(), 'لا توجد سجلات لعرضها. اختر عملية جرد من القائمة.');

  // A search that matches nothing says so.
  await page.goto(server.baseUrl + '/inventory/count');
  const noMatch = page.locator('#count-no-match');
  assert.equal(await noMatch.isVisible(), false);
  await page.fill('#count-search', 'no such product anywhere');
  assert.equal(await noMatch.innerText(), 'لا توجد أصناف تطابق البحث.');
  await page.fill('#count-search', 'salt warn');
  assert.equal(await noMatch.isVisible(), false);

  // A write-off says it was recorded once the page has reloaded.
  await page.goto(server.baseUrl + '/damaged_products');
  await page.selectOption('#damaged-product', String(salt));
  await page.fill('#damaged-quantity', '1');
  await page.fill('#damaged-reason', 'spilled');
  await Promise.all([page.waitForEvent('load'), page.click('#damaged-submit')]);
  const success = page.locator('#damaged-alert .alert-success');
  await success.waitFor();
  assert.match(await success.innerText(), /^تم تسجيل التالف وخصم 1 من مخزون .*Salt warn$/);
  assert.equal(await stockOf(server, salt), 2);

  for (const [path, width] of [['/inventory/count', 390], ['/inventory/count', 1280], ['/damaged_products', 390]]) {
    await page.setViewportSize({ width, height: 844 });
    await page.goto(server.baseUrl + path);
    assert.ok(await noHorizontalScroll(page), `${path} at ${width}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('the count page and the write-off name the figures stored, not the typed ones, at both widths', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  for (const width of [390, 1280]) {
    const cat = await seedCatalogue(server, `stored ${width}`);
    const milk = await addProduct(server, cat, { name: `Milk ${width}`, stock: 38.501, ingredient: true });
    const beans = await addProduct(server, cat, { name: `Beans ${width}`, stock: 5.0075, ingredient: true });
    await page.setViewportSize({ width, height: 844 });

    // A count is kept to the stock's six decimals: the stock shown, typed back, is no difference,
    // and 38.62550049 is stored as 38.6255, 0.1245 above the stock.
    await page.goto(server.baseUrl + '/inventory/count');
    const row = page.locator(`tr[data-product-id="${beans}"]`);
    assert.equal(await row.locator('.stock').innerText(), '5.0075');
    await row.locator('.actual-count').fill(await row.locator('.stock').innerText());
    assert.equal(await row.locator('.difference').innerText(), '0');
    const milkRow = page.locator(`tr[data-product-id="${milk}"]`);
    await milkRow.locator('.actual-count').fill('38.62550049');
    assert.equal(await milkRow.locator('.difference').innerText(), '+0.1245');
    await milkRow.locator('.actual-count').blur();
    assert.equal(await milkRow.locator('.actual-count').inputValue(), '38.6255');
    await page.screenshot({ path: `/tmp/stock-count-stored-${width}.png`, fullPage: true });
    await Promise.all([page.waitForURL(/\/inventory_report\?inventory_count=\d+$/), page.click('#save-count')]);
    assert.deepEqual([await stockOf(server, milk), await stockOf(server, beans)], [38.6255, 5.0075]);
    assert.equal(await page.locator(`#records-table tr[data-product-id="${milk}"] .difference`).innerText(), '0.1245');
    assert.equal(await page.locator(`#records-table tr[data-product-id="${beans}"] .difference`).innerText(), '0');
    await page.screenshot({ path: `/tmp/stock-report-stored-${width}.png`, fullPage: true });

    // A write-off keeps the stock's six decimals: the whole stock shown (0.0005) is named and
    // taken as it is, and 1.0000005 is named and taken as 1.000001, as the server keeps it.
    const crumbs = await addProduct(server, cat, { name: `Crumbs ${width}`, stock: 0.0005, ingredient: true });
    const writeOffs = [
      // [product, typed (null: the stock shown), named, stock after]
      [crumbs, null, '0.0005', 0],
      [beans, '1.0000005', '1.000001', 4.007499],
    ];
    for (const [id, typed, named, stockAfter] of writeOffs) {
      await page.goto(server.baseUrl + '/damaged_products');
      await page.selectOption('#damaged-product', String(id));
      const shown = (await page.locator('#damaged-stock').innerText()).replace('المخزون الحالي: ', '').trim().split(' ')[0];
      await page.fill('#damaged-quantity', typed ?? shown);
      await page.fill('#damaged-reason', `torn ${width} ${named}`);
      const name = await page.locator(`#damaged-product option[value="${id}"]`).textContent();
      // Saved, the page reloads with its notice; refused, it says so in place.
      const reloaded = page.waitForEvent('load');
      await page.click('#damaged-submit');
      await Promise.race([reloaded, page.locator('#damaged-alert .alert-danger').waitFor()]);
      assert.equal(dialogs.at(-1), `خصم ${named} من ${name} كتالف؟ لا يمكن التراجع.`);
      assert.match(await page.locator('#damaged-alert .alert-success').innerText(), new RegExp(`^تم تسجيل التالف وخصم ${named.replace('.', '\\.')} من `));
      assert.equal(await stockOf(server, id), stockAfter);
      assert.equal(await page.locator('#damaged-table tbody tr', { hasText: `torn ${width} ${named}` }).locator('.quantity').innerText(), named);
    }
    assert.ok(await noHorizontalScroll(page), `damaged goods at ${width}`);
    await page.screenshot({ path: `/tmp/stock-damaged-stored-${width}.png`, fullPage: true });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
