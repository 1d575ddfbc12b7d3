// A manager keeps the users on the users page: a refusal shows in the open
// dialog, a save says so after the page reloads, and a change to one's own
// flags holds at once, without signing out and in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, noHorizontalScroll, signedInPage, startServer } from '../lib/harness.mjs';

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
  test(`users page on a ${label}: refusals in the dialog, saves announced, own flags at once`, async () => {
    // The administrator starts without the purchases flag.
    await server.sql('UPDATE user_permission p JOIN `user` u ON u.id = p.user_id SET p.can_view_purchase_history = 0 WHERE u.username = ?', ['admin']);
    const { context, page, errors } = await signedInPage(browser, server);
    await page.setViewportSize({ width, height });
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(server.baseUrl + '/users');
    const modal = page.locator('#userModal');

    // A name that exists: the refusal is in the dialog, in view, and the dialog stays open.
    await page.click('#new-user');
    await modal.locator('#new-username').waitFor({ state: 'visible' });
    await page.fill('#new-username', 'admin');
    await page.fill('#new-password', 'whatever');
    await page.click('#user-form button[type=submit]');
    const refusal = modal.locator('.alert-danger');
    await refusal.waitFor();
    assert.equal(await refusal.innerText(), 'اسم المستخدم موجود بالفعل');
    assert.ok(await refusal.isVisible());
    const box = await refusal.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width && box.y >= 0 && box.y + box.height <= height, 'in view');
    assert.equal(await page.locator('#users-alert .alert').count(), 0);
    await page.screenshot({ path: `/tmp/users-refusal-${label}.png` });

    // A new user: saved, and the reloaded page says so.
    const name = `waiter_${label}`;
    await page.fill('#new-username', name);
    await Promise.all([page.waitForEvent('load'), page.click('#user-form button[type=submit]')]);
    await page.locator('#users-alert .alert-success').waitFor();
    assert.equal(await page.locator('#users-alert').innerText(), 'تم إضافة المستخدم بنجاح');
    await page.locator(`tr[data-username="${name}"]`).waitFor();

    // Granting oneself a flag: the menu has it as soon as the page reloads.
    const purchasesLink = page.locator('nav a.nav-link[href="/list_purchases"]');
    assert.equal(await purchasesLink.count(), 0);
    await page.click('tr[data-username="admin"] .edit-user');
    await page.locator('#flag-can_view_purchase_history').waitFor({ state: 'visible' });
    await page.check('#flag-can_view_purchase_history');
    await Promise.all([page.waitForEvent('load'), page.click('#user-form button[type=submit]')]);
    await page.locator('#users-alert .alert-success').waitFor();
    assert.equal(await page.locator('#users-alert').innerText(), 'تم تحديث المستخدم بنجاح. صلاحياتك الجديدة سارية الآن.');
    assert.equal(await purchasesLink.count(), 1, 'the new flag shows in the menu at once');

    assert.ok(await noHorizontalScroll(page));
    await page.screenshot({ path: `/tmp/users-${label}.png`, fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
}
