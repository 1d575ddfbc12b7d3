// The catalogue spreadsheets over HTTP: the products, ingredients and
// preparation-methods templates (checked inside the downloaded XML) and their
// imports, with files written here and files saved by LibreOffice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, client, repoRoot } from '../lib/harness.mjs';
import { userWithFlags } from '../lib/pos_fixtures.mjs';
import { XLSX_TYPE, attribute, elements, sheet, unzipEntry, workbook } from '../lib/xlsx_files.mjs';

const PRODUCT_HEADERS = ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Initial Stock', 'Cost Price',
  'Selling Price', 'Has Tax', 'Ingredient 1', 'Quantity 1', 'Ingredient 2', 'Quantity 2', 'Ingredient 3',
  'Quantity 3', 'Ingredient 4', 'Quantity 4', 'Ingredient 5', 'Quantity 5'];
const INGREDIENT_HEADERS = ['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier*'];
const PREPARATION_HEADERS = ['Product Code*', 'Product Name*', 'Preparation Method*', 'Preparation Time (Minutes)*', 'Notes'];

let server;
let admin;
const ids = {};

const libreOfficeFile = (name) => readFileSync(path.join(repoRoot, 'tests', 'data', 'xlsx', name));

async function insertProduct(code, name, { ingredient = false, type = 'each', stock = 0, category = ids.drinks } = {}) {
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax, is_ingredient,
       product_type, stock_quantity, min_stock, unit) VALUES (?, ?, ?, ?, 1, 2, 0, ?, ?, ?, 5, 'Each')`,
    [code, name, category, ids.main, ingredient ? 1 : 0, type, stock],
  );
  return res.insertId;
}

// The catalogue the LibreOffice files were filled against; the first test runs before it exists.
let seeded;
function seed() {
  seeded ??= (async () => {
    ids.drinks = (await server.sql("INSERT INTO category (name, description) VALUES ('Drinks', '')")).insertId;
    ids.desserts = (await server.sql("INSERT INTO category (name, description) VALUES ('Desserts', '')")).insertId;
    ids.main = (await server.sql("INSERT INTO supplier (name, phone, email) VALUES ('Main Supplier', '', '')")).insertId;
    ids.milk = await insertProduct('ING-MILK', 'Milk', { ingredient: true });
    ids.beans = await insertProduct('ING-BEANS', 'Coffee Beans', { ingredient: true });
    ids.espresso = await insertProduct('ESP', 'Espresso');
    ids.latte = await insertProduct('LATTE', 'Latte', { type: 'kit' });
    ids.mocha = await insertProduct('MOCHA', 'Mocha', { type: 'kit' });
  })();
  return seeded;
}

async function download(c, urlPath) {
  const res = await fetch(new URL(urlPath, server.baseUrl), { headers: { cookie: c.jar.header() }, redirect: 'manual' });
  return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
}

function upload(c, urlPath, bytes, filename = 'upload.xlsx', field = 'file') {
  const form = new FormData();
  form.append(field, new Blob([bytes], { type: XLSX_TYPE }), filename);
  return c.postMultipart(urlPath, form);
}

// What a browser posts when no file was chosen: a file part named "".
function uploadNothing(c, urlPath) {
  const boundary = 'no-file-chosen';
  const body = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename=""\r\n` +
    `Content-Type: application/octet-stream\r\n\r\n\r\n--${boundary}--\r\n`;
  return c.request('POST', urlPath, { body, headers: { 'content-type': `multipart/form-data; boundary=${boundary}` } });
}

const decode = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#10;/g, '\n')
  .replace(/&amp;/g, '&');

// The text cells of one sheet of a downloaded workbook, by reference ("A1" -> "Code").
function sheetTexts(bytes, n) {
  const shared = elements(unzipEntry(bytes, 'xl/sharedStrings.xml'), 'si')
    .map((si) => (si.match(/<t(?:\s[^>]*)?>[\s\S]*?<\/t>/g) ?? []).map((t) => decode(t.replace(/<[^>]+>/g, ''))).join(''));
  const texts = {};
  for (const c of elements(unzipEntry(bytes, `xl/worksheets/sheet${n}.xml`), 'c')) {
    const v = /<v>([^<]*)<\/v>/.exec(c);
    if (attribute(c, 't') === 's' && v) texts[attribute(c, 'r')] = shared[Number(v[1])];
  }
  return texts;
}

const rowOf = (texts, r, width) =>
  Array.from({ length: width }, (_, i) => texts[`${String.fromCharCode(65 + i)}${r}`]);

function validations(bytes) {
  return elements(unzipEntry(bytes, 'xl/worksheets/sheet1.xml'), 'dataValidation').map((v) => ({
    type: attribute(v, 'type'),
    sqref: attribute(v, 'sqref'),
    allowBlank: attribute(v, 'allowBlank'),
    showErrorMessage: attribute(v, 'showErrorMessage'),
    errorTitle: attribute(v, 'errorTitle'),
    error: attribute(v, 'error'),
    operator: attribute(v, 'operator'),
    formula: decode(/<formula1>([\s\S]*?)<\/formula1>/.exec(v)[1]),
  }));
}

const sheetsOf = (bytes) =>
  elements(unzipEntry(bytes, 'xl/workbook.xml'), 'sheet').map((s) => ({ name: decode(attribute(s, 'name')), state: attribute(s, 'state') }));

const userWith = (username, flags) => userWithFlags(client, server, admin, username, flags);

before(async () => {
  server = await startServer();
  admin = client(server);
  assert.equal((await admin.login('admin', 'admin-test-pass')).status, 302);
});
after(() => server?.stop());

// ---------------------------------------------------------------- templates

test('with an empty catalogue each list holds its label alone and its source ends at column A', async () => {
  const products = (await download(admin, '/products-management/download-template')).bytes;
  assert.deepEqual(rowOf(sheetTexts(products, 2), 1, 2), ['Categories', undefined]);
  assert.deepEqual(rowOf(sheetTexts(products, 2), 3, 2), ['Ingredients', undefined]);
  assert.deepEqual(validations(products).map((v) => v.formula).filter((f) => f.startsWith('_')), [
    '_ValidationData!$B$1:$A$1', '_ValidationData!$B$2:$A$2', '_ValidationData!$B$3:$A$3']);

  const ingredients = (await download(admin, '/products-management/download-ingredient-template')).bytes;
  assert.deepEqual(sheetTexts(ingredients, 2), { A1: 'Suppliers' });
  assert.equal(validations(ingredients)[0].formula, '_ValidationData!$B$1:$A$1');

  // No composite product: the time validation covers D2 alone.
  const preparation = (await download(admin, '/products-management/preparation/download-template')).bytes;
  assert.equal(validations(preparation)[0].sqref, 'D2');
  assert.deepEqual(Object.keys(sheetTexts(preparation, 1)), ['A1', 'B1', 'C1', 'D1', 'E1']);
});

test('products template: file, sheets, header row, hidden lists, five list validations and the filter', async () => {
  await seed();
  const res = await download(admin, '/products-management/download-template');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), XLSX_TYPE);
  assert.equal(res.headers.get('content-disposition'), 'attachment; filename=Products_template.xlsx');
  const book = res.bytes;

  assert.deepEqual(sheetsOf(book), [
    { name: 'Products Template', state: undefined },
    { name: '_ValidationData', state: 'hidden' },
  ]);
  assert.deepEqual(rowOf(sheetTexts(book, 1), 1, 19), PRODUCT_HEADERS);
  assert.equal(Object.keys(sheetTexts(book, 1)).length, 19, 'no row under the headers');
  // Only ingredients are offered as components: Espresso and the kits are not.
  const lists = sheetTexts(book, 2);
  assert.deepEqual(rowOf(lists, 1, 4), ['Categories', 'Drinks', 'Desserts', undefined]);
  assert.deepEqual(rowOf(lists, 2, 3), ['Suppliers', 'Main Supplier', undefined]);
  assert.deepEqual(rowOf(lists, 3, 4), ['Ingredients', 'Milk', 'Coffee Beans', undefined]);

  const alert = { showErrorMessage: '1', errorTitle: 'Invalid Input', error: 'Please select a value from the list', operator: undefined };
  assert.deepEqual(validations(book), [
    { type: 'list', sqref: 'C2:C1048576', allowBlank: undefined, ...alert, formula: '_ValidationData!$B$1:$C$1' },
    { type: 'list', sqref: 'D2:D1048576', allowBlank: undefined, ...alert, formula: '_ValidationData!$B$2:$B$2' },
    { type: 'list', sqref: 'E2:E1048576', allowBlank: undefined, ...alert, formula: '"Simple Product,Composite Product"' },
    { type: 'list', sqref: 'I2:I1048576', allowBlank: '1', ...alert, formula: '"Yes,Tax included"' },
    { type: 'list', sqref: 'J2:J1048576 L2:L1048576 N2:N1048576 P2:P1048576 R2:R1048576', allowBlank: '1', ...alert,
      formula: '_ValidationData!$B$3:$C$3' },
  ]);

  const xml = unzipEntry(book, 'xl/worksheets/sheet1.xml');
  assert.match(xml, /<autoFilter ref="A1:S1"\/>/);
  assert.equal(elements(xml, 'pane').length, 0, 'no frozen panes');
  const cols = elements(xml, 'col');
  assert.equal(cols.length, 19);
  assert.ok(cols.every((c) => attribute(c, 'width') === '20'), 'width exactly 20');
  assert.doesNotMatch(xml, /showInputMessage/, 'no input prompt');
  assert.equal(elements(unzipEntry(book, 'xl/worksheets/sheet2.xml'), 'col').length, 0, 'list sheet keeps default widths');
  const styles = unzipEntry(book, 'xl/styles.xml');
  assert.match(styles, /<font><b\/><sz val="11"\/><color rgb="FFFFFFFF"\/>/);
  assert.match(styles, /<patternFill patternType="solid"><fgColor rgb="FF4F81BD"\/><bgColor rgb="FF4F81BD"\/>/);
});

test('ingredients template: supplier list with its alert, unit list without one, fill without end colour', async () => {
  await seed();
  const res = await download(admin, '/products-management/download-ingredient-template');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), XLSX_TYPE);
  assert.equal(res.headers.get('content-disposition'), 'attachment; filename=ingredients_template.xlsx');
  const book = res.bytes;
  assert.deepEqual(sheetsOf(book), [
    { name: 'Ingredients Template', state: undefined },
    { name: '_ValidationData', state: 'hidden' },
  ]);
  assert.deepEqual(rowOf(sheetTexts(book, 1), 1, 6), INGREDIENT_HEADERS);
  assert.deepEqual(sheetTexts(book, 2), { A1: 'Suppliers', B1: 'Main Supplier' });
  assert.deepEqual(validations(book), [
    { type: 'list', sqref: 'F2:F1048576', allowBlank: undefined, showErrorMessage: '1', errorTitle: 'Invalid Input',
      error: 'Please select a supplier from the list', operator: undefined, formula: '_ValidationData!$B$1:$B$1' },
    { type: 'list', sqref: 'C2:C1048576', allowBlank: undefined, showErrorMessage: undefined, errorTitle: undefined,
      error: undefined, operator: undefined, formula: '"Each,Kg,Gram,Milliliter"' },
  ]);
  const xml = unzipEntry(book, 'xl/worksheets/sheet1.xml');
  assert.match(xml, /<autoFilter ref="A1:F1"\/>/);
  assert.deepEqual(elements(xml, 'col').map((c) => attribute(c, 'width')), Array(6).fill('20'));
  assert.doesNotMatch(xml, /showInputMessage/, 'no input prompt');
  assert.match(unzipEntry(book, 'xl/styles.xml'), /<patternFill patternType="solid"><fgColor rgb="FF4F81BD"\/><bgColor indexed="64"\/>/);
});

test('preparation template lists composite products only, names that look like formulas stay text', async () => {
  await seed();
  const formulaLike = await insertProduct('K-EQ', '=SUM(A1:A3)', { type: 'kit' });
  await insertProduct('K-ING', 'Kit flagged as ingredient', { type: 'kit', ingredient: true });
  const res = await download(admin, '/products-management/preparation/download-template');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-disposition'), 'attachment; filename=preparation_methods_template.xlsx');
  const book = res.bytes;
  assert.deepEqual(sheetsOf(book), [{ name: 'Preparation Methods Template', state: undefined }]);
  const texts = sheetTexts(book, 1);
  assert.deepEqual(rowOf(texts, 1, 5), PREPARATION_HEADERS);
  assert.deepEqual([2, 3, 4, 5].map((r) => rowOf(texts, r, 3)), [
    ['LATTE', 'Latte', undefined], ['MOCHA', 'Mocha', undefined], ['K-EQ', '=SUM(A1:A3)', undefined],
    [undefined, undefined, undefined]]);
  const xml = unzipEntry(book, 'xl/worksheets/sheet1.xml');
  assert.doesNotMatch(xml, /<f>/);
  assert.doesNotMatch(xml, /autoFilter/);
  assert.deepEqual(elements(xml, 'col').map((c) => attribute(c, 'width')), Array(5).fill('20'));
  assert.doesNotMatch(xml, /showInputMessage/, 'no input prompt');
  assert.deepEqual(validations(book), [{ type: 'whole', sqref: 'D2:D5', allowBlank: undefined, showErrorMessage: '1',
    errorTitle: 'خطأ في الوقت', error: 'يجب أن يكون وقت التحضير أكبر من صفر', operator: 'greaterThan', formula: '0' }]);
  await server.sql('DELETE FROM product WHERE id = ? OR code = ?', [formulaLike, 'K-ING']);
});

// ---------------------------------------------------------------- products import

const importProducts = (bytes, filename, c = admin) => upload(c, '/products-management/import-products', bytes, filename);
const productByCode = async (code) => (await server.sql('SELECT * FROM product WHERE code = ?', [code]))[0];
const recipeOf = (id) =>
  server.sql('SELECT ingredient_id, quantity FROM product_ingredient WHERE product_id = ? ORDER BY id', [id]);

test('a products template filled and saved by LibreOffice imports as written', async () => {
  await seed();
  const res = await importProducts(libreOfficeFile('products_template_libreoffice.xlsx'), 'Products_template.xlsx');
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), { success: true, message: '3 product imported successfully' });

  const tea = await productByCode('1001');  // a number cell gives the code without decimals
  assert.equal(tea.name, 'شاي بالنعناع');
  assert.deepEqual([tea.category_id, tea.supplier_id, tea.product_type, tea.unit, tea.is_ingredient],
    [ids.drinks, ids.main, 'each', 'Each', 0]);
  assert.deepEqual([tea.stock_quantity, tea.cost_price, tea.selling_price, tea.has_tax, tea.min_stock], [20, 3.5, 12, 1, 5]);

  const latte = await productByCode('LATTE-L');
  assert.deepEqual([latte.product_type, latte.unit, latte.stock_quantity, latte.has_tax], ['kit', 'Kit', 0, 0]);
  assert.deepEqual(await recipeOf(latte.id), [{ ingredient_id: ids.milk, quantity: 250 }, { ingredient_id: ids.beans, quantity: 18.5 }]);
  assert.equal((await productByCode('CAKE')).category_id, ids.desserts);
});

test('products import: each row is kept or refused on its own, with its warning', async () => {
  await seed();
  const H = PRODUCT_HEADERS;
  const base = (code, over = {}) => {
    const row = { Code: code, Name: `Name ${code}`, Category: 'Drinks', Supplier: 'Main Supplier',
      'Product Type': 'Simple Product', 'Initial Stock': 1, 'Cost Price': 2, 'Selling Price': 5, ...over };
    return H.map((h) => row[h]);
  };
  const kit = (code, pairs, over = {}) =>
    base(code, { 'Product Type': 'Composite Product', ...Object.fromEntries(pairs.flatMap(([name, qty], i) =>
      [[`Ingredient ${i + 1}`, name], [`Quantity ${i + 1}`, qty]])), ...over });
  // [row, stored?, warnings of the row]
  const cases = [
    [base('P-OK', { 'Has Tax': 'YeS' }), true, []],
    [base('P-NOCAT', { Category: 'Nowhere' }), false, ['صف 3: Category or resource not found']],
    [base('ESP', { Supplier: 'Nobody' }), false, ['صف 4: Category or resource not found']],  // lookups come first
    [base('ESP'), false, ['row 5: The code already exists']],
    [base('P-OK'), false, ['row 6: The code already exists']],  // written by row 2 of this file
    [base('P-TYPE', { 'Product Type': 'Service' }), false, ['row 7: Invalid product type. Must be Simple Product or Composite Product']],
    [base('P-NOTYPE', { 'Product Type': null }), false, ['row 8: Invalid product type. Must be Simple Product or Composite Product']],
    [base('P-NOCOST', { 'Cost Price': null }), false, ['صف 9: Cost Price: empty cell']],
    [base('P-TEXTPRICE', { 'Selling Price': 'abc' }), false, ["صف 10: Selling Price: not a number: 'abc'"]],
    [base(null), false, ['صف 11: Code: empty cell']],
    [kit('K-HALF', [['Milk', 100], ['Sugar', 5]], { 'Product Type': ' \tcomposite PRODUCT\t ' }), true,
      ['row 12: component Sugar does not exist']],
    [kit('K-NONE', [['Espresso', 1], [null, 4], ['Milk', null]]), false,  // Espresso is no ingredient
      ['row 13: component Espresso does not exist', 'row 13: Composite product must contain at least one component']],
    [kit('K-EMPTY', []), false, ['row 14: Composite product must contain at least one component']],
    [kit('K-TWICE', [['Milk', 1], ['Milk', '٢']], { 'Has Tax': 'yes ' }), true, []],
    [kit('K-BADQTY', [['Milk', 'lots']]), false, ["صف 16: Quantity 1: not a number: 'lots'"]],
    [base('P-LAST', { 'Initial Stock': null, 'Has Tax': 'Tax included' }), true, []],
  ];
  const res = await importProducts(sheet([H, ...cases.map((c) => c[0])]), 'mixed.xlsx');
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), {
    success: true,
    message: `${cases.filter((c) => c[1]).length} product imported successfully`,
    warnings: cases.flatMap((c) => c[2]),
  });

  for (const [row, stored] of cases) {
    const code = row[0];
    if (code === 'ESP' || code === 'P-OK' || code === null) continue;
    assert.equal(Boolean(await productByCode(code)), stored, code);
  }
  assert.equal((await productByCode('P-OK')).has_tax, 1);
  assert.deepEqual(await recipeOf((await productByCode('K-HALF')).id), [{ ingredient_id: ids.milk, quantity: 100 }]);
  const twice = await productByCode('K-TWICE');
  assert.equal(twice.has_tax, 0);
  assert.deepEqual(await recipeOf(twice.id), [{ ingredient_id: ids.milk, quantity: 1 }, { ingredient_id: ids.milk, quantity: 2 }]);
  const last = await productByCode('P-LAST');
  assert.deepEqual([last.stock_quantity, last.has_tax], [0, 0]);
  // The refused composite rows left no product and no recipe line behind.
  const orphans = await server.sql('SELECT COUNT(*) AS n FROM product_ingredient WHERE product_id NOT IN (SELECT id FROM product)');
  assert.equal(orphans[0].n, 0);
});

test('products import: columns are matched exactly, optional ones default, a header row alone imports nothing', async () => {
  await seed();
  const needed = ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Cost Price', 'Selling Price'];
  const cases = [
    [['Code ', ...needed.slice(1)], 'The following columns are missing: Code'],
    [['Name', 'Supplier', 'Cost Price'], 'The following columns are missing: Code, Category, Product Type, Selling Price'],
  ];
  for (const [headers, message] of cases) {
    const res = await importProducts(sheet([headers, headers.map(() => 'x')]), 'cols.xlsx');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { success: false, message });
  }

  // Any column order; no Initial Stock and no Has Tax column.
  const reordered = ['Selling Price', 'Cost Price', 'Product Type', 'Supplier', 'Category', 'Name', 'Code', 'Remarks'];
  const res = await importProducts(sheet([reordered, [9, 4, 'simple product', 'Main Supplier', 'Drinks', 'Juice', 'P-JUICE', 'n/a']]), 'r.xlsx');
  assert.deepEqual(res.json(), { success: true, message: '1 product imported successfully' });
  const juice = await productByCode('P-JUICE');
  assert.deepEqual([juice.selling_price, juice.cost_price, juice.stock_quantity, juice.has_tax], [9, 4, 0, 0]);

  const empty = await importProducts(sheet([PRODUCT_HEADERS]), 'empty.xlsx');
  assert.deepEqual(empty.json(), { success: true, message: '0 product imported successfully' });
});

// ---------------------------------------------------------------- upload checks shared by the three imports

test('upload checks, oversized and unreadable files, in each import\'s own words', async () => {
  await seed();
  const imports = [
    { path: '/products-management/import-products', wrongStatus: 200,
      noFile: { success: false, message: 'No file uploaded' },
      noName: { success: false, message: 'No file selected' },
      wrong: { success: false, message: 'The file format is incorrect. You must upload an Excel file.' },
      tooLarge: (why) => ({ success: false, message: why }),
      unreadableStatus: 200, unreadable: /^An error occurred while importing products: / },
    { path: '/products-management/import-ingredients', wrongStatus: 400,
      noFile: { success: false, message: 'No file uploaded' },
      noName: { success: false, message: 'No file selected' },
      wrong: { success: false, message: 'Please upload an Excel file (.xlsx)' },
      tooLarge: (why) => ({ success: false, message: why }),
      unreadableStatus: 500, unreadable: /^Error importing ingredients: / },
    { path: '/products-management/preparation/import', wrongStatus: 400,
      noFile: { error: 'لم يتم رفع ملف' },
      noName: { error: 'لم يتم اختيار ملف' },
      wrong: { error: 'يجب رفع ملف Excel (.xlsx)' },
      tooLarge: (why) => ({ error: `الملف أكبر من المسموح به: ${why}` }),
      unreadableStatus: 500, unreadable: /^حدث خطأ أثناء الاستيراد: / },
  ];
  const good = sheet([['Code'], ['X']]);
  // Over 10 MiB as uploaded, or declaring over 100 MiB once unpacked.
  const large = Buffer.concat([good, Buffer.alloc((10 << 20) + 1)]);
  const bomb = workbook([{ name: 'S', rows: [['Code']] }], { extra: { 'xl/media/padding.bin': Buffer.alloc((100 << 20) + 1) } });
  assert.ok(bomb.length < (1 << 20));
  const productsBefore = (await server.sql('SELECT COUNT(*) AS n FROM product'))[0].n;

  for (const imp of imports) {
    const check = async (res, status, body, what) => {
      assert.equal(res.status, status, `${imp.path} ${what}: ${res.text}`);
      assert.deepEqual(res.json(), body, `${imp.path} ${what}`);
    };
    await check(await upload(admin, imp.path, good, 'a.xlsx', 'upload'), imp.wrongStatus, imp.noFile, 'no file field');
    await check(await uploadNothing(admin, imp.path), imp.wrongStatus, imp.noName, 'empty name');
    for (const name of ['a.XLSX', 'a.xls', 'a.xlsx.csv'])
      await check(await upload(admin, imp.path, good, name), imp.wrongStatus, imp.wrong, name);
    // Too large is said as such, never as a file of the wrong kind.
    await check(await upload(admin, imp.path, large, 'large.xlsx'), imp.wrongStatus,
      imp.tooLarge('The file is larger than 10 MiB'), 'over 10 MiB');
    await check(await upload(admin, imp.path, bomb, 'bomb.xlsx'), imp.wrongStatus,
      imp.tooLarge('The workbook unpacks to more than 100 MiB'), 'over 100 MiB unpacked');

    const res = await upload(admin, imp.path, Buffer.from('not a workbook at all'), 'broken.xlsx');
    assert.equal(res.status, imp.unreadableStatus, imp.path);
    assert.equal(res.json().success, false);
    assert.match(res.json().message, imp.unreadable);
  }
  await server.waitForLine(/^Error importing products: /);
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM product'))[0].n, productsBefore);
});

test('imports need can_manage_products; the templates do not', async () => {
  await seed();
  const clerk = await userWith('sheet-clerk', ['can_view_reports']);
  for (const p of ['/products-management/import-products', '/products-management/import-ingredients', '/products-management/preparation/import']) {
    const res = await upload(clerk, p, sheet([['Code']]), 'a.xlsx');
    assert.equal(res.status, 403, p);
    assert.deepEqual(res.json(), { error: 'Access denied' });
  }
  for (const p of ['/products-management/download-template', '/products-management/download-ingredient-template',
    '/products-management/preparation/download-template'])
    assert.equal((await download(clerk, p)).status, 200, p);
});

// ---------------------------------------------------------------- ingredients import

const importIngredients = (bytes) => upload(admin, '/products-management/import-ingredients', bytes, 'ingredients.xlsx');

test('ingredients import with only a header row answers 0 and leaves the Ingredients category in place', async () => {
  await seed();
  assert.deepEqual(await server.sql("SELECT id FROM category WHERE name = 'Ingredients'"), []);
  const res = await importIngredients(sheet([INGREDIENT_HEADERS]));
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), { success: true, message: 'Successfully processed 0 ingredients' });
  assert.deepEqual(await server.sql("SELECT description FROM category WHERE name = 'Ingredients'"),
    [{ description: 'Default category for ingredients' }]);
});

test('an ingredients template saved by LibreOffice imports: new ingredients, and stock replaced on known ones', async () => {
  await seed();
  await server.sql('UPDATE product SET stock_quantity = 12 WHERE id = ?', [ids.milk]);
  const res = await importIngredients(libreOfficeFile('ingredients_template_libreoffice.xlsx'));
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), {
    success: true, message: 'Successfully processed 2 ingredients', warnings: ['Updated existing ingredient: ING-MILK'],
  });
  const [milk] = await server.sql('SELECT * FROM product WHERE id = ?', [ids.milk]);
  assert.deepEqual([milk.name, milk.unit, milk.cost_price, milk.stock_quantity, milk.supplier_id, milk.category_id, milk.selling_price],
    ['Milk', 'Milliliter', 0.05, 1000, ids.main, ids.drinks, 2]);
  const [sugar] = await server.sql(
    `SELECT p.name, p.unit, p.cost_price, p.selling_price, p.stock_quantity, p.is_ingredient, p.product_type, p.has_tax,
       p.min_stock, c.name AS category FROM product p JOIN category c ON c.id = p.category_id WHERE p.code = 'ING-SUGAR'`);
  assert.deepEqual(sugar, { name: 'سكر', unit: 'Kg', cost_price: 20, selling_price: 0, stock_quantity: 50, is_ingredient: 1,
    product_type: 'each', has_tax: 0, min_stock: 5, category: 'Ingredients' });
});

test('ingredients import: per-row notices, a failed row leaves its ingredient untouched', async () => {
  await seed();
  await server.sql("INSERT INTO supplier (name, phone, email) VALUES ('Farm', '', '')");
  const [beansBefore] = await server.sql('SELECT * FROM product WHERE id = ?', [ids.beans]);
  // A hand-made sheet: "Supplier" without the star, other column order, an extra column.
  const rows = [
    ['Supplier', 'Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Remarks'],
    ['Farm', 'ING-SALT', 'Salt', 'Gram', 1.5, 300, 'x'],
    ['Nobody', 'ING-PEPPER', 'Pepper', 'Gram', 4, 10],
    ['Farm', 'ING-SALT', 'Sea salt', 'Kg', '٢.٥', 7],  // the row above's new ingredient is updated
    ['Farm', 'ING-BEANS', 'Renamed beans', 'Kg', 'cheap', 99],  // fails whole: nothing of it is written
    ['Farm', null, 'No code', 'Kg', 1, 1],
    ['Farm', 'ING-OIL', 'Oil', null, 3, null],
    [null, 'ING-VINEGAR', 'Vinegar', 'Milliliter', 2, 5],
  ];
  const res = await importIngredients(sheet(rows));
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), {
    success: true,
    message: 'Successfully processed 2 ingredients',
    warnings: [
      'Supplier not found for row 3: Nobody',
      'Updated existing ingredient: ING-SALT',
      "Error in row 5: Cost Price: not a number: 'cheap'",
      'Error in row 6: Code: empty cell',
      'Error in row 7: Initial Stock: empty cell',
      'Supplier not found for row 8: ',
    ],
  });
  assert.deepEqual(await server.sql("SELECT name, unit, cost_price, stock_quantity FROM product WHERE code = 'ING-SALT'"),
    [{ name: 'Sea salt', unit: 'Kg', cost_price: 2.5, stock_quantity: 7 }]);
  assert.deepEqual(await server.sql('SELECT * FROM product WHERE id = ?', [ids.beans]), [beansBefore]);
  assert.deepEqual(await server.sql("SELECT code FROM product WHERE code IN ('ING-PEPPER', 'ING-OIL', 'ING-VINEGAR')"), []);
});

test('ingredients import: a code held by a product that is no ingredient ends the import and stores nothing', async () => {
  await seed();
  const rows = [INGREDIENT_HEADERS, ['ING-NEW', 'New', 'Kg', 1, 1, 'Main Supplier'], ['ESP', 'Espresso', 'Kg', 1, 1, 'Main Supplier']];
  const res = await importIngredients(sheet(rows));
  assert.equal(res.status, 500);
  assert.equal(res.json().success, false);
  // Found before the database refuses it, and told in our words: the row and the code.
  assert.equal(res.json().message,
    'Error importing ingredients: row 3: the code ESP belongs to a product that is not an ingredient');
  assert.deepEqual(await server.sql("SELECT code FROM product WHERE code = 'ING-NEW'"), []);

  const missing = await importIngredients(sheet([['Code', 'Name', 'Unit', 'Initial Stock'], ['A', 'B', 'Kg', 1]]));
  assert.equal(missing.status, 400);
  assert.deepEqual(missing.json(), { success: false, message: 'Missing required columns: Cost Price, Supplier' });
});

// ---------------------------------------------------------------- preparation-methods import

const importPreparation = (bytes) => upload(admin, '/products-management/preparation/import', bytes, 'prep.xlsx');
const methodOf = (productId) =>
  server.sql('SELECT preparation_method, prep_time, notes FROM preparation_methods WHERE product_id = ? ORDER BY id', [productId]);

test('a preparation template saved by LibreOffice imports its methods, line breaks included', async () => {
  await seed();
  const res = await importPreparation(libreOfficeFile('preparation_template_libreoffice.xlsx'));
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), { success: true, message: 'تم استيراد 2 طريقة تحضير بنجاح' });
  assert.deepEqual(await methodOf(ids.latte),
    [{ preparation_method: 'Steam the milk\nPull a double shot\nPour', prep_time: 5, notes: 'Serve hot' }]);
  assert.deepEqual(await methodOf(ids.mocha),
    [{ preparation_method: 'Melt the chocolate\nAdd the espresso', prep_time: 7, notes: null }]);
});

test('preparation import: per-row notices; existing methods stay; times are cut to whole minutes', async () => {
  await seed();
  const kit = async (code) => insertProduct(code, `Kit ${code}`, { type: 'kit' });
  const k = { a: await kit('PK-A'), b: await kit('PK-B'), c: await kit('PK-C'), d: await kit('PK-D'), e: await kit('PK-E') };
  const rows = [
    PREPARATION_HEADERS,
    ['PK-A', 'ignored', 'Boil\nServe', 12.9, 'hot'],
    ['PK-A', 'ignored', 'Again', 3, null],           // the row above gave PK-A its method
    ['LATTE', 'Latte', 'Other way', 4, null],        // has one already, from the LibreOffice file
    ['ESP', 'Espresso', 'Not a kit', 1, null],
    ['NOPE', 'Nothing', 'No such code', 1, null],
    ['PK-B', 'x', 'Zero is taken', 0, null],
    ['PK-C', 'x', 'Negative too', '-3', null],
    ['PK-D', 'x', 'Text time', 'soon', null],
    ['PK-D', 'x', null, 5, null],                    // an empty method is refused
    ['PK-E', 'x', 'As the template left it', null, null],
  ];
  const res = await importPreparation(sheet(rows));
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), {
    success: true,
    message: 'تم استيراد 3 طريقة تحضير بنجاح',
    warnings: [
      'صف 3: يوجد طريقة تحضير مسجلة لهذا المنتج',
      'صف 4: يوجد طريقة تحضير مسجلة لهذا المنتج',
      'صف 5: المنتج غير موجود أو ليس من نوع kit',
      'صف 6: المنتج غير موجود أو ليس من نوع kit',
      "صف 9: Preparation Time (Minutes): not a number: 'soon'",
      'صف 10: Preparation Method: empty cell',
      'صف 11: Preparation Time (Minutes): empty cell',
    ],
  });
  assert.deepEqual(await methodOf(k.a), [{ preparation_method: 'Boil\nServe', prep_time: 12, notes: 'hot' }]);
  assert.deepEqual(await methodOf(k.b), [{ preparation_method: 'Zero is taken', prep_time: 0, notes: null }]);
  assert.deepEqual(await methodOf(k.c), [{ preparation_method: 'Negative too', prep_time: -3, notes: null }]);
  assert.deepEqual(await methodOf(ids.latte), [{ preparation_method: 'Steam the milk\nPull a double shot\nPour', prep_time: 5, notes: 'Serve hot' }]);
  assert.deepEqual([...(await methodOf(k.d)), ...(await methodOf(k.e))], []);
});

test('preparation import: columns, an empty sheet, and a time the column cannot hold', async () => {
  await seed();
  const noName = await importPreparation(sheet([['Product Code', 'Preparation Method', 'Preparation Time (Minutes)'], ['LATTE', 'x', 1]]));
  assert.equal(noName.status, 400);
  assert.deepEqual(noName.json(), { error: 'الأعمدة التالية مفقودة: Product Name' });
  const few = await importPreparation(sheet([['Notes', 'Product Name*'], ['n', 'x']]));
  assert.deepEqual(few.json(), { error: 'الأعمدة التالية مفقودة: Product Code, Preparation Method, Preparation Time (Minutes)' });

  const empty = await importPreparation(sheet([PREPARATION_HEADERS]));
  assert.equal(empty.status, 200);
  assert.deepEqual(empty.json(), { success: true, message: 'تم استيراد 0 طريقة تحضير بنجاح' });

  // Without a Notes column every method has none.
  const kitF = await insertProduct('PK-F', 'Kit F', { type: 'kit' });
  const kitG = await insertProduct('PK-G', 'Kit G', { type: 'kit' });
  const huge = await importPreparation(sheet([
    ['Product Code', 'Product Name', 'Preparation Method', 'Preparation Time (Minutes)'],
    ['PK-F', 'Kit F', 'Fine', 2], ['PK-G', 'Kit G', 'Too long', 2147483648]]));
  assert.equal(huge.status, 500);
  assert.equal(huge.json().success, false);
  assert.match(huge.json().message, /^حدث خطأ أثناء الاستيراد: /);
  assert.deepEqual([...(await methodOf(kitF)), ...(await methodOf(kitG))], [], 'nothing of the file is stored');

  const fine = await importPreparation(sheet([
    ['Product Code', 'Product Name', 'Preparation Method', 'Preparation Time (Minutes)'], ['PK-F', 'Kit F', 'Fine', 2]]));
  assert.deepEqual(fine.json(), { success: true, message: 'تم استيراد 1 طريقة تحضير بنجاح' });
  assert.deepEqual(await methodOf(kitF), [{ preparation_method: 'Fine', prep_time: 2, notes: null }]);
});

// ---------------------------------------------------------------- workbooks from other tools

// Written at test time by the usual Python spreadsheet library, which stores texts
// inline and names its parts by absolute paths.
function openpyxlFile(kind) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-openpyxl-'));
  try {
    const file = path.join(dir, `${kind}.xlsx`);
    execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests', 'lib', 'openpyxl_books.py'), kind, file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('workbooks written by the Python spreadsheet library import like those saved by LibreOffice', async () => {
  await seed();
  const products = await importProducts(openpyxlFile('products'), 'Products_template.xlsx');
  assert.deepEqual(products.json(), { success: true, message: '3 product imported successfully' });
  const tea = await productByCode('2001');
  assert.deepEqual([tea.name, tea.category_id, tea.supplier_id, tea.product_type, tea.stock_quantity, tea.has_tax],
    ['شاي أخضر', ids.drinks, ids.main, 'each', 20, 1]);
  const latte = await productByCode('PY-LATTE');
  assert.deepEqual([latte.product_type, latte.unit, latte.stock_quantity, latte.selling_price], ['kit', 'Kit', 0, 25]);
  assert.deepEqual(await recipeOf(latte.id), [{ ingredient_id: ids.milk, quantity: 250 }, { ingredient_id: ids.beans, quantity: 18.5 }]);
  assert.equal((await productByCode('PY-CAKE')).category_id, ids.desserts);

  const ingredients = await importIngredients(openpyxlFile('ingredients'));
  assert.deepEqual(ingredients.json(), { success: true, message: 'Successfully processed 2 ingredients' });
  const salt = await productByCode('PY-SALT');
  assert.deepEqual([salt.name, salt.unit, salt.cost_price, salt.stock_quantity, salt.is_ingredient], ['ملح', 'Kg', 2, 10, 1]);

  const kitA = await insertProduct('PY-KIT-A', 'Kit A', { type: 'kit' });
  const kitB = await insertProduct('PY-KIT-B', 'Kit B', { type: 'kit' });
  const methods = await importPreparation(openpyxlFile('preparation'));
  assert.deepEqual(methods.json(), { success: true, message: 'تم استيراد 2 طريقة تحضير بنجاح' });
  assert.deepEqual([...(await methodOf(kitA)), ...(await methodOf(kitB))], [
    { preparation_method: 'Warm the cup\nPour', prep_time: 4, notes: 'Serve hot' },
    { preparation_method: 'Mix', prep_time: 6, notes: null },
  ]);
});
