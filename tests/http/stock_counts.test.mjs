// Stock counts: the count sheet, recording a count from the sheet or from the
// page, and the count report.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { XLSX_TYPE, attribute, elements, sheet, unzipEntry, workbook } from '../lib/xlsx_files.mjs';


let server;
let admin;
let clerk; // signed in, without can_manage_inventory

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  clerk = await userWithFlags(client, server, admin, 'clerk', ['can_access_tables_section']);
});
after(() => server?.stop());

async function download(c, urlPath) {
  const res = await fetch(new URL(urlPath, server.baseUrl), { headers: { cookie: c.jar.header() }, redirect: 'manual' });
  return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
}

function upload(c, bytes, filename = 'count.xlsx') {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: XLSX_TYPE }), filename);
  return c.postMultipart('/inventory/import-count/', form);
}

const countsStored = async () => (await server.sql('SELECT COUNT(*) AS n FROM inventory_count'))[0].n;
const recordsOf = (countId) => server.sql(
  'SELECT product_id, previous_quantity AS prev, current_quantity AS cur, difference AS diff FROM inventory WHERE count_id = ? ORDER BY id',
  [countId]);
const countIdOf = (url) => Number(new URL(url, server.baseUrl).searchParams.get('inventory_count'));

function sheetRows(bytes) {
  const xml = unzipEntry(bytes, 'xl/worksheets/sheet1.xml');
  const shared = elements(unzipEntry(bytes, 'xl/sharedStrings.xml'), 'si')
    .map((si) => si.replace(/<[^>]*>/g, ''));
  return elements(xml, 'row').map((row) => elements(row, 'c').map((c) => {
    const value = (c.match(/<v>([^<]*)<\/v>/) || [])[1];
    const formula = (c.match(/<f>([^<]*)<\/f>/) || [])[1];
    const ref = attribute(c, 'r');
    if (formula !== undefined) return [ref, '=' + formula];
    if (attribute(c, 't') === 's') return [ref, shared[Number(value)]];
    return [ref, value === undefined ? null : Number(value)];
  }));
}

const widthsOf = (bytes) => elements(unzipEntry(bytes, 'xl/worksheets/sheet1.xml'), 'col')
  .map((col) => Number(attribute(col, 'width')));

test('with nothing to count the sheet holds only its header, at the narrowest widths', async () => {
  const res = await download(admin, '/inventory/export-count/');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), XLSX_TYPE);
  assert.match(res.headers.get('content-disposition'), /attachment; filename="?Vidod_count_\d{4}_\d{2}_\d{2}\.xlsx/);
  const rows = sheetRows(res.bytes);
  assert.deepEqual(rows.map((r) => r.map(([, v]) => v)),
    [['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count', 'Difference']]);
  assert.deepEqual(widthsOf(res.bytes), [6, 14, 6, 15, 14, 12]);
  const workbook = unzipEntry(res.bytes, 'xl/workbook.xml');
  assert.deepEqual(elements(workbook, 'sheet').map((s) => attribute(s, 'name')), ['Inventory Count']);
});

test('the sheet and the page list ingredients first, then products that are no recipe dish', async () => {
  const cat = await seedCatalogue(server, 'sheet');
  const add = (fields) => addProduct(server, cat, fields);
  const flour = await add({ name: 'Flour', stock: 12, ingredient: true });
  const syrup = await add({ name: 'Syrup', stock: 2.5, ingredient: true });
  const water = await add({ name: 'Water', stock: 3 });
  await server.sql('UPDATE product SET stock_quantity = NULL WHERE id = ?', [water]);
  const cake = await add({ name: 'Cake', type: 'kit', stock: 4 }); // a dish: not counted
  const box = await add({ name: 'صندوق هدايا', type: 'kit', stock: 1 }); // a kit without recipe: counted
  const untyped = await add({ name: 'Loose', stock: 1 });
  await server.sql('UPDATE product SET is_ingredient = NULL WHERE id = ?', [untyped]);
  await addRecipeLine(server, cake, flour, 0.5);
  await addRecipeLine(server, syrup, flour, 1); // an ingredient that is itself a dish stays counted
  const codes = Object.fromEntries(
    (await server.sql('SELECT id, code FROM product')).map((p) => [p.id, p.code]));

  const res = await download(clerk, '/inventory/export-count/'); // open to every signed-in user
  assert.equal(res.status, 200);
  const rows = sheetRows(res.bytes);
  const expected = [
    [flour, 'Flour', 'Ingredient', 12], [syrup, 'Syrup', 'Ingredient', 2.5],
    [water, 'Water', 'Product', null], [box, 'صندوق هدايا', 'Product', 1], [untyped, 'Loose', 'Product', 1],
  ];
  assert.equal(rows.length, expected.length + 1);
  expected.forEach(([id, name, type, stock], i) => {
    const n = i + 2;
    const cells = Object.fromEntries(rows[i + 1].map(([ref, v]) => [ref.replace(/\d+$/, ''), v]));
    assert.deepEqual(cells, {
      A: codes[id], B: name, C: type, ...(stock === null ? {} : { D: stock }), F: `=E${n}-D${n}`,
    }, `row ${n}`);
  });
  // Code and formula texts decide A and F; stock "12.0" and "Current Stock" decide D.
  const longestCode = Math.max(4, ...expected.map(([id]) => codes[id].length));
  assert.deepEqual(widthsOf(res.bytes), [longestCode + 2, 14, 12, 15, 14, 12]);

  const page = await admin.get('/inventory/count');
  assert.equal(page.status, 200);
  const listed = [...page.text.matchAll(/data-product-id="(\d+)"/g)].map((m) => Number(m[1]));
  assert.deepEqual(listed, expected.map(([id]) => id));
  assert.match(page.text, /صندوق هدايا/);
  await server.sql('DELETE FROM product_ingredient');
  await server.sql('DELETE FROM product');
});

test('a filled sheet records previous, counted and difference, sets stock and opens its report', async () => {
  const cat = await seedCatalogue(server, 'import');
  const tea = await addProduct(server, cat, { name: 'Tea', stock: 10, ingredient: true });
  const cups = await addProduct(server, cat, { name: 'Cups', stock: 4 });
  const lids = await addProduct(server, cat, { name: 'Lids', stock: 9 });
  const [teaCode, cupsCode, lidsCode] = await Promise.all([tea, cups, lids].map(async (id) =>
    (await server.sql('SELECT code FROM product WHERE id = ?', [id]))[0].code));
  const header = ['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count', 'Difference'];

  const filled = sheet([
    header,
    [teaCode, 'Tea', 'Ingredient', 999, 7, 'ignored'], // the sheet's stock plays no part
    [cupsCode, 'Cups', 'Product', 4, ' 0 '], // zero counts; blanks around a text figure are allowed
    [lidsCode, 'Lids', 'Product', 9, '   '], // a blank text is no value: skipped
    ['NO-SUCH', 'Ghost', 'Product', 1, 5], // no product with the code: skipped
    [null, 'No code', 'Product', 1, 5],
  ]);
  const res = await upload(admin, filled);
  assert.equal(res.status, 200, res.text);
  const body = res.json();
  assert.equal(body.success, true);
  assert.equal(body.message, 'Data imported and saved successfully');
  assert.match(body.redirect_url, /^\/inventory_report\?inventory_count=\d+$/);
  assert.deepEqual(await recordsOf(countIdOf(body.redirect_url)), [
    { product_id: tea, prev: 10, cur: 7, diff: -3 },
    { product_id: cups, prev: 4, cur: 0, diff: -4 },
  ]);
  assert.deepEqual([await stockOf(server, tea), await stockOf(server, cups), await stockOf(server, lids)], [7, 0, 9]);
  const [count] = await server.sql('SELECT name FROM inventory_count WHERE id = ?', [countIdOf(body.redirect_url)]);
  assert.match(count.name, /^Count \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);

  // Refusals, in the order they are tested; none stores anything.
  const before = await countsStored();
  const noFile = await admin.postMultipart('/inventory/import-count/', new FormData());
  assert.deepEqual([noFile.status, noFile.json()], [400, { error: 'No file uploaded' }]);
  const noName = await admin.request('POST', '/inventory/import-count/', {
    body: '--b\r\nContent-Disposition: form-data; name="file"; filename=""\r\n\r\n\r\n--b--\r\n',
    headers: { 'content-type': 'multipart/form-data; boundary=b' },
  });
  assert.deepEqual([noName.status, noName.json()], [400, { error: 'No file selected' }]);
  const refusals = [
    // [bytes, filename, status, error]
    [filled, 'count.XLSX', 400, 'Invalid file format. Please upload an Excel file'],
    [sheet([header, [teaCode, 'Tea', 'Ingredient', 7]]), 'count.xlsx', 400, 'No valid data found in file'],
    [sheet([header, [teaCode, 'Tea', 'Ingredient', 7, 'seven']]), 'count.xlsx', 400, 'Invalid count'],
    [sheet([header, [cupsCode, 'Cups', 'Product', 0, 3], [teaCode, 'Tea', 'Ingredient', 7, -1]]), 'count.xlsx', 400,
      'Invalid count'],
    // A sheet over the upload limit is refused for its size, not for its kind.
    [Buffer.concat([filled, Buffer.alloc((10 << 20) + 1)]), 'count.xlsx', 400, 'The file is larger than 10 MiB'],
    // Within the upload limit, more cells than any count: refused before it is read.
    [sheet([header, ...Array.from({ length: 117_000 }, (_, i) => [`X${i}`, 'Tea', 'Ingredient', 7, 1, -6])]), 'count.xlsx',
      400, 'The workbook holds more than 700000 cells'],
  ];
  for (const [bytes, filename, status, error] of refusals) {
    const r = await upload(admin, bytes, filename);
    assert.deepEqual([r.status, r.json()], [status, { error }], error);
  }
  const broken = await upload(admin, Buffer.from('not a workbook'));
  assert.equal(broken.status, 500);
  assert.ok(broken.json().error);
  assert.match(server.output().join('\n'), /Error importing inventory: /);

  const denied = await upload(clerk, filled);
  assert.deepEqual([denied.status, denied.json()], [403, { error: 'Access denied' }]);
  assert.equal(await countsStored(), before);
  assert.deepEqual([await stockOf(server, tea), await stockOf(server, cups)], [7, 0]);
});

test('a count cell holding a formula fails the import', async () => {
  const cat = await seedCatalogue(server, 'formula');
  const tea = await addProduct(server, cat, { name: 'Formula tea', stock: 3 });
  const [{ code }] = await server.sql('SELECT code FROM product WHERE id = ?', [tea]);
  const bytes = sheet([['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count'], [code, 'x', 'Product', 3, 1]]);
  // The same sheet with its count cell E2 turned into a formula with a cached value.
  const xml = unzipEntry(bytes, 'xl/worksheets/sheet1.xml').replace('<c r="E2"><v>1</v></c>', '<c r="E2"><f>1+0</f><v>1</v></c>');
  assert.match(xml, /<f>1\+0<\/f>/);
  const withFormula = workbook([{ name: 'Sheet1', rows: [['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count'], [code, 'x', 'Product', 3, 1]] }],
    { extra: { 'xl/worksheets/sheet1.xml': xml } });
  const r = await upload(admin, withFormula);
  assert.deepEqual([r.status, r.json()], [400, { error: 'Invalid count' }]);
  assert.equal(await stockOf(server, tea), 3);
});

test('a count from the page records each entry against the stock as the count sees it', async () => {
  const cat = await seedCatalogue(server, 'json');
  const milk = await addProduct(server, cat, { name: 'Milk', stock: 10, ingredient: true });
  const res = await admin.postJson('/inventory/save-count/', {
    counts: [{ product_id: milk, actual_count: 7 }, { product_id: 999999, actual_count: 1 },
      { product_id: milk, actual_count: 4 }],
  });
  assert.equal(res.status, 200);
  const body = res.json();
  assert.deepEqual(Object.keys(body).sort(), ['redirect_url', 'success']);
  assert.deepEqual(await recordsOf(countIdOf(body.redirect_url)), [
    { product_id: milk, prev: 10, cur: 7, diff: -3 },
    { product_id: milk, prev: 7, cur: 4, diff: -3 },
  ]);
  assert.equal(await stockOf(server, milk), 4);

  for (const payload of [{}, { counts: [] }]) {
    const empty = await admin.postJson('/inventory/save-count/', payload);
    assert.equal(empty.json().success, true);
    assert.deepEqual(await recordsOf(countIdOf(empty.json().redirect_url)), []);
  }

  const before = await countsStored();
  const refused = [
    // [body, answer]
    [{ counts: [{ product_id: milk, actual_count: 2 }, { product_id: milk, actual_count: 'five' }] }, 'Invalid count'],
    [{ counts: [{ product_id: milk, actual_count: -2 }] }, 'Invalid count'],
    [{ counts: [{ product_id: milk, actual_count: null }] }, 'Invalid count'],
  ];
  for (const [payload, error] of refused) {
    const r = await admin.postJson('/inventory/save-count/', payload);
    assert.deepEqual([r.status, r.json()], [400, { success: false, error }]);
  }
  const missing = await admin.postJson('/inventory/save-count/', { counts: [{ product_id: milk }] });
  assert.deepEqual([missing.status, missing.json()], [400, { success: false, error: 'A count entry has no actual_count' }]);
  const notJson = await admin.request('POST', '/inventory/save-count/', { body: '[', headers: { 'content-type': 'application/json' } });
  assert.deepEqual([notJson.status, notJson.json()], [400, { success: false, error: 'The request body is not valid JSON' }]);
  const denied = await clerk.postJson('/inventory/save-count/', { counts: [{ product_id: milk, actual_count: 1 }] });
  assert.deepEqual([denied.status, denied.json()], [403, { success: false, error: 'Access denied' }]);
  assert.equal(await countsStored(), before);
  assert.equal(await stockOf(server, milk), 4);
});

test('a count equal to the stock shown leaves it as it is, typed or imported, on the stock\'s six decimals', async () => {
  const cat = await seedCatalogue(server, 'six');
  const figures = [0.0005, 4119.7505, 12.000001];
  const ids = [];
  for (const [i, stock] of figures.entries()) ids.push(await addProduct(server, cat, { name: `Six ${i}`, stock, ingredient: true }));

  // Typing back the sheet's Current Stock of each item.
  const rows = sheetRows((await download(admin, '/inventory/export-count/')).bytes);
  const filled = rows.map((row) => row.map(([, v]) => v))
    .filter(([, name]) => /^Six /.test(name))
    .map(([code, name, type, stock]) => [code, name, type, stock, stock]);
  assert.deepEqual(filled.map((r) => r[4]), figures);
  const imported = await upload(admin, sheet([rows[0].map(([, v]) => v), ...filled]));
  assert.equal(imported.status, 200, imported.text);
  const nothingChanged = ids.map((id, i) => ({ product_id: id, prev: figures[i], cur: figures[i], diff: 0 }));
  assert.deepEqual(await recordsOf(countIdOf(imported.json().redirect_url)), nothingChanged);

  // The same figures typed on the page.
  const typed = await admin.postJson('/inventory/save-count/', {
    counts: ids.map((id, i) => ({ product_id: id, actual_count: figures[i] })),
  });
  assert.deepEqual(await recordsOf(countIdOf(typed.json().redirect_url)), nothingChanged);
  assert.deepEqual(await Promise.all(ids.map((id) => stockOf(server, id))), figures);

  // A count finer than the stock's decimals keeps six, typed or imported.
  const finer = await admin.postJson('/inventory/save-count/', { counts: [{ product_id: ids[0], actual_count: 0.00050049 }] });
  assert.deepEqual(await recordsOf(countIdOf(finer.json().redirect_url)),
    [{ product_id: ids[0], prev: 0.0005, cur: 0.0005, diff: 0 }]);
  const [code] = filled[1];
  const finerSheet = await upload(admin, sheet([rows[0].map(([, v]) => v), [code, 'Six 1', 'Ingredient', 1, '4119.7505004']]));
  assert.deepEqual(await recordsOf(countIdOf(finerSheet.json().redirect_url)),
    [{ product_id: ids[1], prev: 4119.7505, cur: 4119.7505, diff: 0 }]);
});

test('the report lists counts newest first and shows the records of the one asked for', async () => {
  const cat = await seedCatalogue(server, 'report');
  const oil = await addProduct(server, cat, { name: 'Oil <b>', stock: 5, ingredient: true });
  const saved = await admin.postJson('/inventory/save-count/', { counts: [{ product_id: oil, actual_count: 8 }] });
  const id = countIdOf(saved.json().redirect_url);

  const page = await admin.get(`/inventory_report?inventory_count=${id}`);
  assert.equal(page.status, 200);
  const counts = [...page.text.matchAll(/data-count-id="(\d+)"/g)].map((m) => Number(m[1]));
  const stored = (await server.sql('SELECT id FROM inventory_count ORDER BY created_at DESC, id DESC')).map((r) => r.id);
  assert.deepEqual(counts, stored);
  assert.match(page.text, /Oil &lt;b&gt;/);
  const rows = page.text.match(/<tr data-product-id="[^"]*">[\s\S]*?<\/tr>/g);
  assert.equal(rows.length, 1);
  assert.match(rows[0], /class="previous">5(\.0)?</);
  assert.match(rows[0], /class="difference">3(\.0)?</);

  for (const query of ['', '?inventory_count=', '?inventory_count=999999', `?inventory_count=${id}abc`]) {
    const r = await admin.get('/inventory_report' + query);
    assert.equal(r.status, 200);
    assert.equal((r.text.match(/<tr data-product-id=/g) || []).length, 0, query);
  }
  const denied = await clerk.get('/inventory_report');
  assert.deepEqual([denied.status, denied.text], [403, 'Access denied']);
  const deniedPage = await clerk.get('/inventory/count');
  assert.deepEqual([deniedPage.status, deniedPage.text], [403, 'Access denied']);
});

test('the count addresses without their final slash match no rule', async () => {
  for (const path of ['/inventory/export-count', '/inventory/import-count', '/inventory/save-count']) {
    const r = path.endsWith('export-count') ? await admin.get(path) : await admin.postJson(path, {});
    assert.notEqual(r.status, 301);
    assert.notEqual(r.status, 308);
    assert.equal(r.location, null, path);
    assert.doesNotMatch(r.headers.get('content-type') || '', /json|spreadsheet/, path);
  }
});

test('a count recorded while stock moves keeps each previous quantity equal to the stock it replaced', async () => {
  const cat = await seedCatalogue(server, 'race');
  const beans = await addProduct(server, cat, { name: 'Beans', stock: 100, ingredient: true });
  const moves = Array.from({ length: 30 }, () =>
    admin.postJson('/damaged_products/add', { product_id: beans, quantity: 1, reason: 'spilt' }));
  const count = admin.postJson('/inventory/save-count/', { counts: [{ product_id: beans, actual_count: 50 }] });
  const [countRes, ...moveRes] = await Promise.all([count, ...moves]);
  assert.equal(countRes.json().success, true);
  const taken = moveRes.filter((r) => r.json().success === true).length;
  assert.equal(taken, 30);
  const [record] = await recordsOf(countIdOf(countRes.json().redirect_url));
  // Write-offs before the count lowered what it replaced; those after lowered its figure.
  const before = 100 - record.prev;
  const afterCount = taken - before;
  assert.ok(before >= 0 && afterCount >= 0);
  assert.equal(record.diff, 50 - record.prev);
  assert.equal(await stockOf(server, beans), 50 - afterCount);
});
