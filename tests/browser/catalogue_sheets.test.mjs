// The hub page's spreadsheet controls in a real browser: a template downloads
// under its name, an import shows its message and per-row warnings, and a
// refused file shows the refusal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, launchBrowser, repoRoot } from '../lib/harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const category = (await server.sql("INSERT INTO category (name, description) VALUES ('Drinks', '')")).insertId;
  const supplier = (await server.sql("INSERT INTO supplier (name, phone, email) VALUES ('Main Supplier', '', '')")).insertId;
  await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, is_ingredient, product_type,
       stock_quantity, min_stock, unit) VALUES ('ING-MILK', 'Milk', ?, ?, 1, 0, 1, 'each', 3, 5, 'Milliliter')`,
    [category, supplier],
  );
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the hub page downloads a template and imports a filled one, showing the answer and its warnings', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));

  await page.goto(server.baseUrl + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin-test-pass');
  await Promise.all([page.waitForURL('**/Qormel/Dashboard/dashboard'), page.click('#login-form button[type=submit]')]);
  await page.goto(server.baseUrl + '/products-management#spreadsheets');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ingredients-sheet a')]);
  assert.equal(download.suggestedFilename(), 'ingredients_template.xlsx');

  const block = page.locator('#ingredients-sheet');
  await block.locator('input[type=file]').setInputFiles(
    path.join(repoRoot, 'tests', 'data', 'xlsx', 'ingredients_template_libreoffice.xlsx'));
  await block.locator('button[type=submit]').click();
  await block.locator('.alert-success', { hasText: 'Successfully processed 2 ingredients' }).waitFor();
  assert.deepEqual(await block.locator('.import-warnings li').allTextContents(), ['Updated existing ingredient: ING-MILK']);
  assert.deepEqual(await server.sql("SELECT stock_quantity FROM product WHERE code = 'ING-MILK'"), [{ stock_quantity: 1000 }]);

  const products = page.locator('#products-sheet');
  await products.locator('input[type=file]').setInputFiles({ name: 'products.csv', mimeType: 'text/csv', buffer: Buffer.from('Code\n1\n') });
  await products.locator('button[type=submit]').click();
  await products.locator('.alert-danger', { hasText: 'The file format is incorrect. You must upload an Excel file.' }).waitFor();

  assert.deepEqual(problems, []);
});
