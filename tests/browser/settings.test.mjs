// A manager uses the settings page in a real browser: a range of tables, a
// discount added and edited inline, company details with a logo that then shows
// in the navigation bar, and a contact added and deleted. The server runs on a
// scratch copy of templates/ and static/, since the logo is written there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, signedInPage, repoRoot, freePort } from '../lib/harness.mjs';
import { makeScratchHome } from '../lib/scratch_home.mjs';

let home;
let server;
let browser;

before(async () => {
  home = makeScratchHome();
  server = await startServer({ env: { POS_HOME: home.dir } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  home?.remove();
});

async function noHorizontalScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}

test('tables, discounts, company logo and contacts from the settings page', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(server.baseUrl + '/settings');

  // A range of tables, by the plain form.
  await page.fill('#table-number', '1-3');
  await Promise.all([page.waitForEvent('load'), page.click('#table-form button[type=submit]')]);
  await page.getByText('تمت إضافة 3 طاولة بنجاح').waitFor();
  assert.deepEqual(await page.locator('#tables-list .table-number').allTextContents(), ['1', '2', '3']);

  // Deleting one asks first and removes it in place.
  await page.click('.delete-table[data-number="2"]');
  await page.locator('[data-table-id] >> text="2"').waitFor({ state: 'detached' });
  assert.deepEqual((await server.sql('SELECT number FROM `table` ORDER BY id')).map((r) => r.number), ['1', '3']);

  // A discount, then edited inline.
  await page.fill('#discount-name', 'VIP');
  await page.fill('#discount-percentage', '15');
  await Promise.all([page.waitForEvent('load'), page.click('#discount-form button[type=submit]')]);
  await page.getByText('The discount has been added successfully').waitFor();
  const discountId = await page.locator('#discounts-table tbody tr', { hasText: 'VIP' }).getAttribute('data-discount-id');
  const row = page.locator(`#discounts-table tr[data-discount-id="${discountId}"]`);
  await row.locator('.edit-discount').click();
  await row.locator('.discount-name input').fill('VIP Gold');
  await row.locator('.discount-percentage input').fill('12.5');
  await row.locator('.discount-active input').uncheck();
  await row.locator('.edit-discount').click();
  await page.getByText('تم حفظ الخصم').waitFor();
  assert.equal(await row.locator('.discount-name').textContent(), 'VIP Gold');
  assert.equal(await row.locator('.discount-percentage').textContent(), '12.5');
  assert.equal(await row.locator('.discount-active').textContent(), 'لا');
  assert.deepEqual(await server.sql('SELECT name, percentage, active FROM discount'),
    [{ name: 'VIP Gold', percentage: 12.5, active: 0 }]);

  // Company details with a logo: after the save the navigation bar shows it.
  await page.fill('#company-name', 'مطعم النخيل');
  await page.fill('#branch-name', 'الإسكندرية');
  await page.setInputFiles('#company-logo', {
    name: 'logo.png', mimeType: 'image/png', buffer: readFileSync(path.join(repoRoot, 'static/images/logo.png')),
  });
  await Promise.all([page.waitForEvent('load'), page.click('#company-form button[type=submit]')]);
  await page.getByText('تم تحديث إعدادات الشركة بنجاح').waitFor();
  const navLogo = page.locator('nav img.nav-logo');
  assert.match(await navLogo.getAttribute('src'), /^\/static\/images\/logo_\d{14}\.png$/);
  assert.ok(await navLogo.evaluate((img) => img.complete && img.naturalWidth > 0));
  assert.match(await page.locator('nav .navbar-brand').textContent(), /مطعم النخيل — الإسكندرية/);

  // The stored mail password never reaches the page.
  await server.sql("UPDATE company_settings SET email_password = 'legacy-plain-secret'");
  await page.reload();
  assert.equal(await page.inputValue('#email-password'), '');
  assert.ok(!(await page.content()).includes('legacy-plain-secret'));

  // A contact whose name looks like markup stays text; deleting asks first.
  await page.fill('#contact-name', '<b>Ali</b>');
  await page.fill('#contact-email', 'ali@example.test');
  await page.click('#contact-form button[type=submit]');
  const contact = page.locator('#contacts-list li', { hasText: 'ali@example.test' });
  await contact.waitFor();
  assert.equal(await contact.locator('.contact-name').textContent(), '<b>Ali</b>');
  assert.equal(await page.locator('#contacts-list b').count(), 0);
  await contact.locator('.delete-contact').click();
  await contact.waitFor({ state: 'detached' });
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM email_contact'))[0].n, 0);

  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    assert.ok(await noHorizontalScroll(page), `horizontal scrolling at ${width} px`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('after a discount post, saving the company sends only the company; a text file is no logo; a failed mail test is told in Arabic', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  const notice = page.locator('#settings-notice .alert');
  await page.goto(server.baseUrl + '/settings');

  // The page now shown answers the discount's post; the company save must not post it again.
  await page.fill('#discount-name', 'Once only');
  await page.fill('#discount-percentage', '10');
  await Promise.all([page.waitForEvent('load'), page.click('#discount-form button[type=submit]')]);
  await page.getByText('The discount has been added successfully').waitFor();
  await page.fill('#company-name', 'مطعم بعد الخصم');
  await Promise.all([page.waitForEvent('load'), page.click('#company-form button[type=submit]')]);
  await notice.waitFor();
  assert.equal(await notice.innerText(), 'تم تحديث إعدادات الشركة بنجاح');
  assert.equal(await page.locator('.flash').count(), 0, 'no flash of a second discount post');
  assert.equal((await server.sql("SELECT COUNT(*) AS n FROM discount WHERE name = 'Once only'"))[0].n, 1);
  assert.equal(new URL(page.url()).pathname, '/settings');

  // A text file named like a picture: refused on the page, the logo stays.
  const [{ logo_path: logoBefore }] = await server.sql('SELECT logo_path FROM company_settings');
  await page.setInputFiles('#company-logo', { name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('just some text') });
  await page.click('#company-form button[type=submit]');
  await notice.filter({ hasText: 'الشعار' }).waitFor();
  assert.equal(await notice.innerText(), 'الشعار يجب أن يكون صورة PNG أو JPEG أو GIF أو WebP');
  assert.equal((await server.sql('SELECT logo_path FROM company_settings'))[0].logo_path, logoBefore);

  // Mail settings that reach no server: the warning says why, in Arabic.
  await page.fill('#smtp-server', 'localhost');
  await page.fill('#smtp-port', String(await freePort()));
  await page.fill('#email-address', 'sender@example.test');
  await page.fill('#email-password', 'some-password');
  await Promise.all([page.waitForEvent('load'), page.click('#mail-form button[type=submit]')]);
  await notice.waitFor();
  assert.equal(await notice.innerText(),
    'تم حفظ الإعدادات، لكن فشل اختبار الاتصال بخادم البريد: تعذر الوصول إلى خادم البريد. تحقق من اسم الخادم والمنفذ.');
  assert.match(await notice.getAttribute('class'), /alert-warning/);

  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    assert.ok(await noHorizontalScroll(page), `horizontal scrolling at ${width} px`);
    await page.screenshot({ path: `/tmp/settings-notice-${width}.png`, fullPage: true });
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('the table form reads Arabic-Indic digits as the number and refuses what no selling page opens, in Arabic', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.goto(server.baseUrl + '/settings');
  const add = async (typed) => {
    await page.fill('#table-number', typed);
    await Promise.all([page.waitForEvent('load'), page.click('#table-form button[type=submit]')]);
  };
  await add('٣٣');
  await page.getByText('تمت إضافة الطاولة بنجاح').waitFor();
  assert.ok((await page.locator('#tables-list .table-number').allTextContents()).includes('33'));
  const before = await page.locator('#tables-list .table-number').allTextContents();
  for (const typed of ['abc', '9999999999']) {
    await add(typed);
    await page.getByText('رقم الطاولة يجب أن يكون عدداً صحيحاً من 1 إلى 999999999').waitFor();
    assert.deepEqual(await page.locator('#tables-list .table-number').allTextContents(), before, typed);
  }
  // The tables page opens the new table.
  await page.goto(server.baseUrl + '/POS/pos');
  assert.equal(await page.isEnabled('.table-card[data-table="33"]'), true);
  assert.deepEqual(errors, []);
  await context.close();
});
