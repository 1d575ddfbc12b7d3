// The page frame's shared behaviour in Chromium: a form or button that writes
// takes one double click as one request, and a JSON call that gets a page
// back fails with a message rather than a parse error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { seedCatalogue } from '../lib/pos_fixtures.mjs';

let server;
let browser;
let catalogue;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  catalogue = await seedCatalogue(server, 'frame');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const count = async (sql, args) => (await server.sql(sql, args))[0].n;

test('a double click on a form that writes makes one row', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  page.on('dialog', (dialog) => dialog.accept());

  // A form sent by script: the catalogue hub's supplier form.
  await page.goto(server.baseUrl + '/products-management');
  await page.fill('#supplier-form [name=name]', 'Twice Farms');
  await Promise.all([page.waitForEvent('load'), page.dblclick('#supplier-form button[type=submit]')]);
  assert.equal(await count('SELECT COUNT(*) AS n FROM supplier WHERE name = ?', ['Twice Farms']), 1);

  // A form the browser posts itself: the products page.
  await page.goto(server.baseUrl + '/products');
  await page.fill('#p-code', 'TWICE-1');
  await page.fill('#p-name', 'Twice product');
  await page.selectOption('#p-category', String(catalogue.categoryId));
  await page.selectOption('#p-supplier', String(catalogue.supplierId));
  await page.fill('#p-cost', '1');
  await page.fill('#p-price', '2');
  await Promise.all([page.waitForEvent('load'), page.dblclick('#products-form button[type=submit]')]);
  await page.waitForLoadState('networkidle');
  assert.equal(await count('SELECT COUNT(*) AS n FROM product WHERE code = ?', ['TWICE-1']), 1);

  // A dialog's form: a new user.
  await page.goto(server.baseUrl + '/users');
  await page.click('#new-user');
  await page.locator('#userModal.show').waitFor();
  await page.fill('#new-username', 'twice');
  await page.fill('#new-password', 'twice-pass-1');
  await Promise.all([page.waitForEvent('load'), page.dblclick('#user-form button[type=submit]')]);
  assert.equal(await count("SELECT COUNT(*) AS n FROM `user` WHERE username = 'twice'"), 1);

  // A button: deleting the supplier asks once and deletes once.
  await page.goto(server.baseUrl + '/products-management');
  const asked = [];
  page.removeAllListeners('dialog');
  page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  const del = page.locator('#suppliers-table tr', { hasText: 'Twice Farms' }).locator('.delete-supplier');
  await Promise.all([page.waitForEvent('load'), del.dblclick()]);
  assert.equal(asked.length, 1);
  assert.equal(await count('SELECT COUNT(*) AS n FROM supplier WHERE name = ?', ['Twice Farms']), 0);

  assert.deepEqual(errors, []);
  await context.close();
});

test('a JSON call answered with a page fails with a readable message', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await page.goto(server.baseUrl + '/list_purchases');
  const answers = await page.evaluate(async () => Promise.all([
    window.Frame.json('/list_purchases'), // a page, status 200
    window.Frame.json('/no/such/address'), // the error page
    window.Frame.json('/api/purchases'), // JSON
  ]));
  for (const answer of answers.slice(0, 2)) {
    assert.equal(answer.ok, false);
    assert.match(answer.data.error, /ردّ الخادم بصفحة/);
    assert.doesNotMatch(answer.data.error, /Unexpected token|JSON/);
  }
  assert.equal(answers[2].ok, true);
  assert.deepEqual(errors, []);
  await context.close();
});
