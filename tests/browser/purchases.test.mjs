// A buyer enters a supplier's invoice on the entry page (search, lines, save),
// opens it, corrects a line from the list and exports, at phone and desktop widths.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { startSmtpServer } from '../lib/smtp_server.mjs';
import { readStyledSheet } from '../lib/xlsx_files.mjs';

let server;
let browser;
let smtp;

before(async () => {
  smtp = await startSmtpServer();
  server = await startServer({ env: { POS_SMTP_CA_FILE: smtp.caFile } });
  browser = await launchBrowser();
  const admin = await signedIn(client, server);
  await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history', 'can_view_purchase_edit']);
  await admin.postJson('/api/update-email-settings',
    { smtp_server: 'localhost', smtp_port: smtp.port, email_address: smtp.user, email_password: smtp.password });
  await server.sql("INSERT INTO email_contact (name, email) VALUES ('Accounts', 'accounts@example.test')");
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await smtp?.stop();
});

for (const [label, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
  test(`enter, open, edit and export an invoice on a ${label}`, async () => {
    const cat = await seedCatalogue(server, label);
    const flour = await addProduct(server, cat, { name: `<b>Flour</b> ${label}`, stock: 1, ingredient: true });
    const cups = await addProduct(server, cat, { name: `Cups ${label}`, stock: 0 });
    const cake = await addProduct(server, cat, { name: `Cake ${label}`, type: 'kit' });
    await addRecipeLine(server, cake, flour, 1);
    // A number holding "/" opens, mails and edits like any other.
    const number = label === 'phone' ? '2024/001' : `2024/${label}`;

    const { context, page, errors } = await signedInPage(browser, server, { username: 'buyer', password: 'pw-buyer' });
    await page.setViewportSize({ width, height });
    let dialogs = 0;
    page.on('dialog', (dialog) => { dialogs++; dialog.accept(); });

    await page.goto(server.baseUrl + '/purchase_products');
    assert.ok(await noHorizontalScroll(page), 'entry page fits');
    await page.fill('#invoice-number', number);
    await page.selectOption('#supplier', String(cat.supplierId));

    // Search as you type; a recipe's dish is never offered.
    await page.fill('#product-search', label);
    await page.locator('#search-results button', { hasText: `Cups ${label}` }).waitFor();
    assert.equal(await page.locator('#search-results button', { hasText: `Cake ${label}` }).count(), 0);
    await page.locator('#search-results button', { hasText: `<b>Flour</b> ${label}` }).click();
    await page.fill('#product-search', `cups ${label}`);
    await page.locator('#search-results button', { hasText: `Cups ${label}` }).click();

    const line = (i) => page.locator('#lines .purchase-line').nth(i);
    assert.equal(await line(0).locator('.line-name').innerText(), `<b>Flour</b> ${label}`);
    await line(0).locator('.line-quantity').fill('2.5');
    await line(0).locator('.line-price').fill('4.333');
    await line(1).locator('.line-quantity').fill('3');
    await line(1).locator('.line-price').fill('0.5');
    await page.fill('#discount', '1');
    // 2.5 x 4.333 + 3 x 0.5 = 12.3325 -> 12.33; tax 14 % -> 1.73; total 12.33 - 1 + 1.73.
    const shown = Object.fromEntries(await Promise.all(['subtotal', 'tax', 'total'].map(async (id) => [id, await page.locator('#' + id).innerText()])));
    assert.deepEqual(shown, { subtotal: '12.33', tax: '1.73', total: '13.06' });
    await page.screenshot({ path: `/tmp/purchase-entry-${label}.png`, fullPage: true });

    // A second click while the first runs is ignored.
    await Promise.all([page.waitForURL(`**/purchase_details/${encodeURIComponent(number)}`), page.dblclick('#save-purchase')]);
    assert.equal(dialogs, 1);
    const [stored] = await server.sql('SELECT subtotal, discount, tax, total FROM purchase WHERE invoice_number = ?', [number]);
    assert.deepEqual(stored, { subtotal: 12.33, discount: 1, tax: 1.73, total: 13.06 });
    assert.deepEqual([await stockOf(server, flour), await stockOf(server, cups)], [3.5, 3]);

    assert.ok(await noHorizontalScroll(page), 'invoice page fits');
    assert.equal(await page.locator('#invoice-total').innerText(), '13.06');
    assert.equal(await page.locator('#invoice-lines .line-name').first().innerText(), `<b>Flour</b> ${label}`);
    await page.screenshot({ path: `/tmp/purchase-details-${label}.png`, fullPage: true });

    // Mail it to a stored contact.
    await page.fill('#email-to', 'accounts@example.test');
    await page.fill('#email-message', 'Invoice attached');
    await page.click('#send-email');
    await page.locator('#email-alert .alert-success').waitFor();
    const mailed = await smtp.nextMessage();
    assert.equal(smtp.header(mailed, 'Subject'), `فاتورة شراء رقم ${number}`);
    assert.ok(mailed.parsed.parts.find((p) => p.content_type === 'text/html').content.includes('13.06'));

    // Correct the flour line from the list: 2.5 -> 2.
    await page.goto(server.baseUrl + '/list_purchases');
    assert.ok(await noHorizontalScroll(page), 'list page fits');
    await page.screenshot({ path: `/tmp/purchase-list-${label}.png`, fullPage: true });
    await page.locator(`tr[data-invoice="${number}"] .edit-purchase`).click();
    const editLine = page.locator('#edit-lines .edit-line', { hasText: `<b>Flour</b> ${label}` });
    await editLine.locator('.line-quantity').fill('2');
    await page.locator('#editModal.show').waitFor();
    await page.waitForTimeout(400); // the dialog's fade
    await page.screenshot({ path: `/tmp/purchase-edit-${label}.png` });
    await Promise.all([page.waitForEvent('load'), page.click('#save-edit')]);
    assert.equal(await stockOf(server, flour), 3);
    assert.match(await page.locator(`tr[data-invoice="${number}"]`).innerText(), /معدلة جزئياً/);
    // The list's view link opens the invoice again.
    await Promise.all([page.waitForEvent('load'), page.locator(`tr[data-invoice="${number}"] .view-purchase`).click()]);
    assert.equal(await page.locator('#invoice-number').innerText(), number);
    await page.goto(server.baseUrl + '/list_purchases');

    // Export only this invoice.
    await page.fill('#export-invoice', number);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
    assert.match(download.suggestedFilename(), /^Purchases_\d{4}_\d{2}_\d{2}_\d{6}\.xlsx$/);
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    const sheet = readStyledSheet(Buffer.concat(chunks));
    assert.deepEqual(['B2', 'I2', 'C5'].map((r) => sheet.cells[r].value), [number, 'partially_modified', `<b>Flour</b> ${label}`]);

    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('the purchases list fits a phone with long invoice numbers; the entry page drops stale warnings and says when a search finds nothing', async () => {
  const cat = await seedCatalogue(server, 'phone list');
  const oil = await addProduct(server, cat, { name: 'Oil phone list', stock: 5 });
  const numbers = ['INV-2024-000123', '2024/001', 'SUPPLIER-INVOICE-2024-0000004567', 'فاتورة-2024-77'];
  const adminClient = await signedIn(client, server);
  for (const number of numbers) {
    const res = await adminClient.postJson('/save_purchase', {
      invoice_number: number, supplier_id: cat.supplierId, subtotal: 123456.78, tax: 0, total: 123456.78,
      products: [{ id: oil, name: 'Oil phone list', code: 'OIL', quantity: 1, price: 123456.78 }],
    });
    assert.equal(res.status, 200, res.text);
  }
  // A supplier's name of one long word, too wide for a desktop row beside the invoice number.
  const wideSupplier = await server.sql('INSERT INTO supplier (name, created_at) VALUES (?, NOW())',
    ['Supplierwithaverylongnamewithoutanyspacesatall' + 'S'.repeat(20)]);
  const wide = await adminClient.postJson('/save_purchase', {
    invoice_number: 'WIDE-SUPPLIER-INVOICE-2024-0000000000000001', supplier_id: wideSupplier.insertId, subtotal: 10, tax: 0, total: 10,
    products: [{ id: oil, name: 'Oil phone list', code: 'OIL', quantity: 1, price: 10 }],
  });
  assert.equal(wide.status, 200, wide.text);
  const { context, page, errors } = await signedInPage(browser, server, { username: 'buyer', password: 'pw-buyer' });
  page.on('dialog', (dialog) => dialog.accept());

  for (const [width, height] of [[390, 844], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    await page.goto(server.baseUrl + '/list_purchases');
    assert.ok(await noHorizontalScroll(page), `list at ${width}`);
    for (const number of numbers) {
      const cell = page.locator(`tr[data-invoice="${number}"] .invoice-number`);
      // On one line, reading as typed, and never under the row's pinned buttons:
      // the longest is wider than the room a phone leaves beside them, and breaks.
      const mayBreak = width < 576 && number === 'SUPPLIER-INVOICE-2024-0000004567';
      const lineHeight = await cell.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
      if (!mayBreak) assert.ok((await cell.boundingBox()).height < lineHeight * 1.5, `${number} on one line at ${width}`);
      assert.equal(await cell.innerText(), number);
      const under = await cell.evaluate((el) => [...el.getClientRects()].some((r) => {
        const pinned = el.closest('tr').querySelector('.row-actions').getBoundingClientRect();
        return Math.min(r.right, pinned.right) - Math.max(r.left, pinned.left) > 1;
      }));
      assert.equal(under, false, `${number} under its buttons at ${width}`);
      // Its buttons are on screen.
      for (const button of await page.locator(`tr[data-invoice="${number}"] .row-actions .btn`).all()) {
        const box = await button.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${number} buttons on screen at ${width}`);
      }
    }
    if (width >= 1280) {
      // A desktop opens the list on the invoice numbers and their suppliers, each whole,
      // the long name breaking: not on one stretched column with the suppliers out of sight.
      const shown = await page.$$eval('#purchases-table tbody tr', (rows) => rows.map((row) => {
        const box = row.closest('.table-responsive').getBoundingClientRect();
        const pinned = row.querySelector('.row-actions').getBoundingClientRect();
        const r = row.cells[1].getBoundingClientRect();
        const [from, to] = getComputedStyle(row).direction === 'rtl' ? [pinned.right, box.right] : [box.left, pinned.left];
        return r.left >= from - 1 && r.right <= to + 1 ? 'shown' : `${row.dataset.invoice}: its supplier is out of sight`;
      }));
      assert.deepEqual(shown.filter((s) => s !== 'shown'), []);
    }
    await page.screenshot({ path: `/tmp/purchase-list-long-${width}.png`, fullPage: true });
  }

  // An edit is announced once the list has reloaded.
  const number = numbers[0];
  await page.locator(`tr[data-invoice="${number}"] .edit-purchase`).click();
  await page.locator('#editModal.show').waitFor();
  await page.locator('#edit-lines .line-quantity').first().fill('0.5');
  await Promise.all([page.waitForEvent('load'), page.click('#save-edit')]);
  const success = page.locator('#list-alert .alert-success');
  await success.waitFor();
  assert.equal(await success.innerText(), `تم حفظ تعديل الفاتورة ${number}`);

  // Entry page: a warning goes once what it spoke of changes.
  await page.goto(server.baseUrl + '/purchase_products');
  const warning = page.locator('#entry-alert .alert');
  await page.click('#save-purchase');
  assert.equal(await warning.innerText(), 'أدخل رقم الفاتورة');
  await page.fill('#invoice-number', number);
  assert.equal(await warning.count(), 0, 'the warning about the missing number is gone');
  await page.locator('#invoice-number').blur();
  await page.locator('#invoice-taken:not(.d-none)').waitFor();
  await page.fill('#invoice-number', 'NEW-0001');
  assert.equal(await page.locator('#invoice-taken').isVisible(), false, 'the taken number is no longer typed');
  await page.selectOption('#supplier', String(cat.supplierId));
  await page.click('#save-purchase');
  assert.equal(await warning.innerText(), 'أضف منتجاً واحداً على الأقل');
  await page.fill('#product-search', 'oil phone');
  await page.locator('#search-results button', { hasText: 'Oil phone list' }).click();
  assert.equal(await warning.count(), 0, 'the warning about no lines is gone');

  // A search that finds nothing says so.
  await page.fill('#product-search', 'nothing sells under this name');
  await page.locator('#no-search-results').waitFor();
  assert.equal(await page.locator('#no-search-results').innerText(), 'لا توجد منتجات تطابق البحث.');
  assert.ok(await noHorizontalScroll(page));

  // Figures typed beyond the decimals kept show as they will be stored; a
  // quantity that keeps nothing is refused on the page.
  const quantity = page.locator('#lines .line-quantity');
  const price = page.locator('#lines .line-price');
  await quantity.fill('0.0004');
  await quantity.blur();
  assert.equal(await quantity.inputValue(), '0');
  await page.click('#save-purchase');
  assert.equal(await warning.innerText(), 'الكمية غير صحيحة: Oil phone list');
  await quantity.fill('0.0005');
  await price.fill('12.34567');
  await price.blur();
  const lineTotal = page.locator('#lines .line-total');
  assert.deepEqual([await quantity.inputValue(), await price.inputValue(), await lineTotal.innerText()],
    ['0.001', '12.3457', '0.01']);
  // Money off beyond the lines is refused on the page, before anything is sent; the whole subtotal is taken.
  await page.fill('#discount', '0.02');
  await page.click('#save-purchase');
  assert.equal(await warning.innerText(), 'الخصم أكبر من الإجمالي الفرعي');
  assert.deepEqual(await server.sql("SELECT id FROM purchase WHERE invoice_number = 'NEW-0001'"), []);
  await page.fill('#discount', '0.01');
  await Promise.all([page.waitForURL('**/purchase_details/NEW-0001'), page.click('#save-purchase')]);
  const [stored] = await server.sql(`SELECT i.quantity, i.price, p.discount FROM purchase_item i
    JOIN purchase p ON p.id = i.purchase_id WHERE p.invoice_number = 'NEW-0001'`);
  assert.deepEqual(stored, { quantity: 0.001, price: 12.3457, discount: 0.01 });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the entry page totals the lines as shown and the invoice page shows what was stored, at both widths', async () => {
  const cat = await seedCatalogue(server, 'cents');
  const ids = [];
  for (const name of ['Cents one', 'Cents two', 'Cents three']) ids.push(await addProduct(server, cat, { name, stock: 0 }));
  const { context, page, errors } = await signedInPage(browser, server, { username: 'buyer', password: 'pw-buyer' });
  page.on('dialog', (dialog) => dialog.accept());
  for (const [width, height] of [[390, 844], [1280, 800]]) {
    const number = `CENTS-${width}`;
    await page.setViewportSize({ width, height });
    await page.goto(server.baseUrl + '/purchase_products');
    await page.fill('#invoice-number', number);
    await page.selectOption('#supplier', String(cat.supplierId));
    for (const [name, quantity, price] of [['Cents one', '1', '12.345'], ['Cents two', '1', '12.345'], ['Cents three', '2.5', '3.3333']]) {
      await page.fill('#product-search', name);
      await page.locator('#search-results button', { hasText: name }).click();
      const line = page.locator('#lines .purchase-line', { hasText: name });
      await line.locator('.line-quantity').fill(quantity);
      await line.locator('.line-price').fill(price);
    }
    // 12.35 + 12.35 + 8.33 (2.5 x 3.3333 = 8.33325): the subtotal is what the lines show.
    assert.deepEqual(await page.locator('#lines .line-total').allInnerTexts(), ['12.35', '12.35', '8.33']);
    const shown = async (ids) => Promise.all(ids.map((id) => page.locator('#' + id).innerText()));
    assert.deepEqual(await shown(['subtotal', 'tax', 'total']), ['33.03', '4.62', '37.65']);
    assert.ok(await noHorizontalScroll(page), `entry page fits at ${width}`);
    await page.screenshot({ path: `/tmp/purchase-entry-cents-${width}.png`, fullPage: true });
    await Promise.all([page.waitForURL(`**/purchase_details/${number}`), page.click('#save-purchase')]);
    assert.deepEqual(await shown(['invoice-subtotal', 'invoice-tax', 'invoice-total']), ['33.03', '4.62', '37.65']);
    assert.ok(await noHorizontalScroll(page), `invoice page fits at ${width}`);
    await page.screenshot({ path: `/tmp/purchase-details-cents-${width}.png`, fullPage: true });
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('an invoice save answered 503 or 429 says to try again and keeps the typed invoice; saved again, it is stored once', async () => {
  const cat = await seedCatalogue(server, 'busy');
  await addProduct(server, cat, { name: 'Rice busy', stock: 0 });
  const { context, page, errors } = await signedInPage(browser, server, { username: 'buyer', password: 'pw-buyer' });
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(server.baseUrl + '/purchase_products');
  await page.fill('#invoice-number', 'BUSY-001');
  await page.selectOption('#supplier', String(cat.supplierId));
  await page.fill('#product-search', 'rice busy');
  await page.locator('#search-results button', { hasText: 'Rice busy' }).click();
  await page.locator('#lines .line-quantity').fill('3');
  await page.locator('#lines .line-price').fill('7.5');

  const busy = [
    { status: 503, body: 'Service Unavailable' },
    { status: 429, body: 'Too Many Requests' },
  ];
  const sent = [];
  await page.route('**/save_purchase', (route) => {
    const answer = busy[sent.length];
    sent.push(route.request().postDataJSON());
    if (!answer) return route.continue();
    return route.fulfill({ status: answer.status, contentType: 'text/plain', body: answer.body, headers: { 'Retry-After': '5' } });
  });
  const warning = page.locator('#entry-alert .alert-danger');
  for (const { status } of busy) {
    await page.click('#save-purchase');
    await warning.waitFor();
    const words = await warning.innerText();
    assert.match(words, /المحاولة مرة أخرى/, `${status}: ${words}`);
    assert.doesNotMatch(words, /تحميل/, `${status}: ${words}`);
    assert.equal(new URL(page.url()).pathname, '/purchase_products');
    assert.equal(await page.inputValue('#invoice-number'), 'BUSY-001');
    assert.deepEqual([await page.inputValue('#lines .line-quantity'), await page.inputValue('#lines .line-price')], ['3', '7.5']);
    await page.evaluate(() => document.getElementById('entry-alert').replaceChildren());
  }
  await Promise.all([page.waitForURL('**/purchase_details/BUSY-001'), page.click('#save-purchase')]);
  assert.equal(sent.length, 3);
  const stored = await server.sql(`SELECT i.quantity, i.price FROM purchase_item i
    JOIN purchase p ON p.id = i.purchase_id WHERE p.invoice_number = 'BUSY-001'`);
  assert.deepEqual(stored, [{ quantity: 3, price: 7.5 }]);
  assert.deepEqual(errors, []);
  await context.close();
});
