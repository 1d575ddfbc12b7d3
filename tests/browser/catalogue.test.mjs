// A manager keeps the catalogue from the hub page in a real browser: supplier,
// category, two ingredients and a composite product with its recipe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signedInPage } from '../lib/harness.mjs';
import { seedCatalogue, addProduct, addRecipeLine } from '../lib/pos_fixtures.mjs';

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

test('the hub page adds a supplier, a category, ingredients and a composite product and lists them', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));
  page.on('dialog', (dialog) => dialog.accept());

  await page.goto(server.baseUrl + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin-test-pass');
  await Promise.all([page.waitForURL('**/Qormel/Dashboard/dashboard'), page.click('#login-form button[type=submit]')]);

  await page.goto(server.baseUrl + '/products-management');
  const row = (table, text) => page.locator(`#${table} tbody tr`, { hasText: text });
  // Each form reloads the page when the server took it.
  async function submit(formSelector) {
    await Promise.all([page.waitForEvent('load'), page.click(`${formSelector} button[type=submit]`)]);
  }

  await page.fill('#supplier-form [name=name]', 'Fresh Farms');
  await page.fill('#supplier-form [name=phone]', '0100');
  await submit('#supplier-form');
  await row('suppliers-table', 'Fresh Farms').waitFor();
  await page.getByText('Supplier added successfully').waitFor();

  await page.fill('#category-form [name=name]', 'Hot drinks');
  await submit('#category-form');
  await row('categories-table', 'Hot drinks').waitFor();

  for (const [code, name, cost, stock, unit] of [
    ['ING-MILK', 'Milk', '0.5', '1000', 'Milliliter'],
    ['ING-BEAN', 'Coffee beans', '0.2', '', 'Gram'],
  ]) {
    await page.fill('#ingredient-form [name=code]', code);
    await page.fill('#ingredient-form [name=name]', name);
    await page.fill('#ingredient-form [name=cost_price]', cost);
    await page.fill('#ingredient-form [name=initial_stock]', stock);
    await page.selectOption('#ingredient-form [name=unit]', unit);
    await submit('#ingredient-form');
    await row('ingredients-table', name).waitFor();
  }

  await page.fill('#product-code', 'LATTE');
  await page.fill('#product-name', 'Latte');
  await page.selectOption('#product-category', { label: 'Hot drinks' });
  await page.selectOption('#product-supplier', { label: 'Fresh Farms' });
  await page.selectOption('#product-type', 'kit');
  await page.fill('#product-cost', '1.2');
  await page.fill('#product-price', '4.5');
  await page.check('#product-tax');
  const recipe = page.locator('#product-recipe');
  await recipe.locator('.add-line').click();
  await recipe.locator('.add-line').click();
  await recipe.locator('.add-line').click();
  const lines = recipe.locator('.recipe-line-row');
  await lines.nth(0).locator('select').selectOption({ label: 'Milk (Milliliter)' });
  await lines.nth(0).locator('input').fill('200');
  await lines.nth(1).locator('select').selectOption({ label: 'Coffee beans (Gram)' });
  await lines.nth(1).locator('input').fill('18');
  await lines.nth(2).locator('.remove-line').click();
  await submit('#product-form');

  const latte = row('products-table', 'Latte');
  await latte.waitFor();
  assert.match(await latte.innerText(), /Hot drinks[\s\S]*Fresh Farms[\s\S]*مركب/);
  await row('kits-table', 'Latte').locator('.show-recipe').click();
  const recipeLines = page.locator('#recipe-dialog-lines li');
  await recipeLines.first().waitFor();
  assert.deepEqual(await recipeLines.allInnerTexts(), ['Milk (ING-MILK): 200 Milliliter', 'Coffee beans (ING-BEAN): 18 Gram']);

  // The ingredients were filed under the default supplier and category, which the lists now show too.
  await row('suppliers-table', 'Default Supplier').waitFor();
  await row('categories-table', 'Ingredients').waitFor();
  const [stored] = await server.sql("SELECT product_type, unit, has_tax, stock_quantity FROM product WHERE code = 'LATTE'");
  assert.deepEqual({ ...stored }, { product_type: 'kit', unit: 'Kit', has_tax: 1, stock_quantity: 0 });
  assert.deepEqual(problems, []);
});

test('the edit page posts back the recipe it shows, a component that is not an ingredient included', async () => {
  const catalogue = await seedCatalogue(server, 'edit');
  const cola = await addProduct(server, catalogue, { name: 'Cola' });
  const milk = await addProduct(server, catalogue, { name: 'Milk', ingredient: true });
  const float = await addProduct(server, catalogue, { name: 'Cola float', type: 'kit' });
  await addRecipeLine(server, float, cola, 2);
  await addRecipeLine(server, float, milk, 0.5);

  const { context, page, errors } = await signedInPage(browser, server);
  await page.goto(`${server.baseUrl}/products-management/product/edit/${float}`);
  const lines = page.locator('#edit-recipe .recipe-line-row');
  await lines.nth(1).waitFor();
  // The line of the non-ingredient shows its component rather than an empty choice.
  assert.match(await lines.nth(0).locator('select option:checked').innerText(), /Cola/);

  await page.fill('#selling-price', '7');
  await page.click('#update-form button[type=submit]');
  await page.getByText('Product updated successfully').waitFor();

  const recipe = await server.sql(
    'SELECT ingredient_id, quantity FROM product_ingredient WHERE product_id = ? ORDER BY id', [float]);
  assert.deepEqual(recipe.map((r) => [r.ingredient_id, r.quantity]), [[cola, 2], [milk, 0.5]]);
  const [{ selling_price }] = await server.sql('SELECT selling_price FROM product WHERE id = ?', [float]);
  assert.equal(selling_price, 7);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refusal shows where the user looks, in Arabic, naming the field: beside the add form and inside the edit dialogs', async () => {
  const catalogue = await seedCatalogue(server, 'refusals');
  const salt = await addProduct(server, catalogue, { name: 'Sea salt', ingredient: true });
  await addProduct(server, catalogue, { name: 'Taken code holder' });
  const [{ code: takenCode }] = await server.sql("SELECT code FROM product WHERE name = 'Taken code holder'");
  for (const [width, height] of [[390, 844], [1280, 800]]) {
    const { context, page, errors } = await signedInPage(browser, server);
    await page.setViewportSize({ width, height });
    await page.goto(`${server.baseUrl}/products-management`);
    // In sight: inside the viewport, and not under an open dialog's backdrop.
    const inView = (locator) => locator.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
    });

    await page.fill('#product-code', `NEG-${width}`);
    await page.fill('#product-name', 'Negative');
    await page.fill('#product-cost', '1');
    await page.fill('#product-price', '2');
    await page.fill('#product-stock', '-1');
    await page.click('#product-form button[type=submit]');
    const productRefusal = page.locator('#product-form .form-alert .alert-danger');
    await productRefusal.waitFor();
    assert.equal(await productRefusal.innerText(), 'تعذرت إضافة المنتج: المخزون: لا يقبل قيمة سالبة');
    await page.waitForFunction(() => {
      const box = document.querySelector('#product-form .form-alert').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    assert.equal(await inView(productRefusal), true, `${width}: the product refusal is in view`);

    await page.locator(`#ingredients-table tr[data-id="${salt}"] .edit-ingredient`).click();
    const dialog = page.locator('#ingredient-dialog');
    await dialog.locator('[name=code]').waitFor();
    await dialog.locator('[name=code]').fill(takenCode);
    await dialog.locator('[name=unit]').fill('kg');
    await dialog.locator('button[type=submit]').click();
    const dialogRefusal = dialog.locator('.form-alert .alert-danger');
    await dialogRefusal.waitFor();
    assert.equal(await dialogRefusal.innerText(), 'تعذر تعديل المكون: الكود: مستخدم لمنتج آخر');
    assert.equal(await inView(dialogRefusal), true, `${width}: the ingredient refusal is in view`);
    await dialog.locator('.close-dialog').click();

    const [{ id: category }] = await server.sql("SELECT id FROM category WHERE name = 'Category refusals'");
    await page.locator(`#categories-table tr[data-id="${category}"] .edit-category`).click();
    const categoryDialog = page.locator('#category-dialog');
    await categoryDialog.locator('[name=name]').waitFor();
    await categoryDialog.locator('[name=description]').fill('و'.repeat(201));
    await categoryDialog.locator('button[type=submit]').click();
    const categoryRefusal = categoryDialog.locator('.form-alert .alert-danger');
    await categoryRefusal.waitFor();
    assert.equal(await categoryRefusal.innerText(), 'تعذر تعديل الفئة: الوصف أطول من المسموح: 200 حرفاً على الأكثر');
    assert.equal(await inView(categoryRefusal), true, `${width}: the category refusal is in view`);
    assert.deepEqual(errors, []);
    await context.close();
  }
  assert.deepEqual(await server.sql("SELECT id FROM product WHERE code LIKE 'NEG-%'"), []);
});
