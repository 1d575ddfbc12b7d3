// Products with their recipes over HTTP: adding, details, update, deletion, the
// products page, and the flags that guard catalogue writes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, client } from '../lib/harness.mjs';
import { attrById, textById, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let category;
let supplier;

async function insertProduct(code, { ingredient = false, type = 'each', stock = 0, unit = 'Each' } = {}) {
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax, is_ingredient,
       product_type, stock_quantity, min_stock, unit) VALUES (?, ?, ?, ?, 1, ?, 0, ?, ?, ?, 5, ?)`,
    [code, `Name ${code}`, category, supplier, ingredient ? 0 : 10, ingredient ? 1 : 0, type, stock, unit],
  );
  return res.insertId;
}

const recipeOf = (id) =>
  server.sql('SELECT ingredient_id, quantity FROM product_ingredient WHERE product_id = ? ORDER BY id', [id]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A console line printed after the first `from` lines.
async function lineAfter(from, regex) {
  for (let i = 0; i < 100; i++) {
    const line = server.output().slice(from).find((l) => regex.test(l));
    if (line) return line;
    await sleep(20);
  }
  assert.fail(`no console line matching ${regex}`);
}

const productCount = async () => (await server.sql('SELECT COUNT(*) AS n FROM product'))[0].n;

// Pairs of repeated fields for a form post.
const recipeFields = (pairs) => pairs.flatMap(([id, qty]) => [['ingredients[]', String(id)], ['quantities[]', qty]]);

const userWith = (username, flags) => userWithFlags(client, server, admin, username, flags);

before(async () => {
  server = await startServer();
  admin = client(server);
  assert.equal((await admin.login('admin', 'admin-test-pass')).status, 302);
  category = (await server.sql("INSERT INTO category (name, description) VALUES ('Drinks', '')")).insertId;
  supplier = (await server.sql("INSERT INTO supplier (name, phone, email) VALUES ('Main', '', '')")).insertId;
});
after(() => server?.stop());

test('a composite product is added with its recipe pairs, and its details list the lines', async () => {
  const milk = await insertProduct('ING-MILK', { ingredient: true, unit: 'Milliliter' });
  const beans = await insertProduct('ING-BEANS', { ingredient: true, unit: 'Gram' });
  const res = await admin.postForm('/products-management/product/add', [
    ['code', 'LATTE'], ['name', 'Latte'], ['category_id', category], ['supplier_id', supplier],
    ['cost_price', '٣.٥'], ['selling_price', ' 12 '], ['has_tax', ''], ['product_type', 'kit'],
    // Three identifiers, four quantities: the empty quantity drops its pair; one ingredient may stand twice.
    ...recipeFields([[milk, '200'], [beans, ''], [beans, '18.5']]), ['ingredients[]', String(milk)], ['quantities[]', '0.25'],
  ]);
  assert.equal(res.status, 302);
  assert.equal(res.location, '/products-management');

  const [latte] = await server.sql("SELECT * FROM product WHERE code = 'LATTE'");
  assert.equal(latte.cost_price, 3.5);
  assert.equal(latte.selling_price, 12);
  assert.equal(latte.has_tax, 1);
  assert.equal(latte.is_ingredient, 0);
  assert.equal(latte.product_type, 'kit');
  assert.equal(latte.unit, 'Kit');
  assert.equal(latte.stock_quantity, 0);
  assert.equal(latte.min_stock, 5);
  assert.deepEqual(await recipeOf(latte.id), [
    { ingredient_id: milk, quantity: 200 },
    { ingredient_id: beans, quantity: 18.5 },
    { ingredient_id: milk, quantity: 0.25 },
  ]);

  const details = await admin.get(`/products-management/product/${latte.id}`);
  assert.equal(details.status, 200);
  assert.deepEqual(details.json(), {
    id: latte.id, code: 'LATTE', name: 'Latte',
    category: { id: category, name: 'Drinks' }, supplier: { id: supplier, name: 'Main' },
    cost_price: 3.5, selling_price: 12, has_tax: true, product_type: 'kit', unit: 'Kit',
    ingredients: [
      { id: milk, code: 'ING-MILK', name: 'Name ING-MILK', quantity: 200, unit: 'Milliliter' },
      { id: beans, code: 'ING-BEANS', name: 'Name ING-BEANS', quantity: 18.5, unit: 'Gram' },
      { id: milk, code: 'ING-MILK', name: 'Name ING-MILK', quantity: 0.25, unit: 'Milliliter' },
    ],
  });

  const missing = await admin.get('/products-management/product/999999');
  assert.equal(missing.status, 404);
  assert.deepEqual(missing.json(), { error: 'Product not found' });
});

test('an identifier too large for any row reaches the views as one that names no product', async () => {
  const huge = '99999999999999999999999';
  const cases = [
    [() => admin.get(`/products-management/product/${huge}`), 404, { error: 'Product not found' }],
    [() => admin.get(`/products-management/product/edit/${huge}`), 404, 'Product not found'],
    [() => admin.postForm(`/products-management/product/update/${huge}`, { cost_price: '1', selling_price: '2' }), 404,
      { error: 'Product not found' }],
    [() => admin.delete(`/products-management/product/delete/${huge}`), 404, 'Product not found'],
  ];
  for (const [request, status, body] of cases) {
    const res = await request();
    assert.deepEqual([res.status, typeof body === 'string' ? res.text : res.json()], [status, body]);
  }
});

test('the hub page sorts each kind of product into its own lists', async () => {
  await insertProduct('HUB-SIMPLE');
  await insertProduct('HUB-KIT', { type: 'kit', unit: 'Kit' });
  await insertProduct('HUB-ING', { ingredient: true, type: 'kit' }); // an ingredient whatever its type
  const page = await admin.get('/products-management');
  assert.equal(page.status, 200);
  const codesIn = (tableId) => {
    const body = page.text.match(new RegExp(`id="${tableId}"[\\s\\S]*?</table>`))[0];
    return ['HUB-SIMPLE', 'HUB-KIT', 'HUB-ING'].filter((code) => body.includes(`Name ${code}`));
  };
  assert.deepEqual(codesIn('products-table'), ['HUB-SIMPLE', 'HUB-KIT']);
  assert.deepEqual(codesIn('kits-table'), ['HUB-KIT']);
  assert.deepEqual(codesIn('ingredients-table'), ['HUB-ING']);
});

test('the type and unit defaults of an added product', async () => {
  const base = [['name', 'X'], ['category_id', category], ['supplier_id', supplier], ['cost_price', '1'], ['selling_price', '2']];
  const cases = [
    { code: 'DEF-1', extra: [], type: 'each', unit: 'Each' },
    { code: 'DEF-2', extra: [['product_type', 'Combo']], type: 'Combo', unit: 'Kit' },
    { code: 'DEF-3', extra: [['unit', '']], type: 'each', unit: '' },
  ];
  for (const c of cases) {
    const res = await admin.postForm('/products-management/product/add', [['code', c.code], ...base, ...c.extra]);
    assert.equal(res.status, 302, c.code);
    const [row] = await server.sql('SELECT product_type, unit FROM product WHERE code = ?', [c.code]);
    assert.deepEqual({ ...row }, { product_type: c.type, unit: c.unit }, c.code);
  }
});

test('a duplicate code is refused on both add routes, whatever the kind holding it', async () => {
  await insertProduct('DUP-ING', { ingredient: true });
  const before = await productCount();
  const hub = await admin.postForm('/products-management/product/add', {
    code: 'DUP-ING', name: 'Other', category_id: category, supplier_id: supplier, cost_price: 1, selling_price: 2,
  });
  assert.equal(hub.status, 400);
  assert.equal(hub.text, 'Product code already exists');

  const page = await admin.postForm('/products', {
    code: 'DUP-ING', name: 'Other', category, supplier, cost_price: 1, selling_price: 2, unit: 'Each',
  });
  assert.equal(page.status, 400);
  assert.match(page.text, /تعذرت إضافة المنتج: الكود: مستخدم لمنتج آخر/);
  assert.equal(await productCount(), before);
});

test('the products page answers a refused post with its own page, naming the field and keeping what was typed', async () => {
  const ing = await insertProduct('KEEP-ING', { ingredient: true });
  const typed = { code: 'KEEP-1', name: 'Kept <b>name</b>', category, supplier, cost_price: '1.5', selling_price: '2.25',
    stock_quantity: '4', unit: 'Kg', has_tax: '1' };
  const before = await productCount();
  for (const [fields, lines, refusal] of [
    [{ selling_price: 'abc' }, [], 'سعر البيع: ليس رقماً'],
    [{ cost_price: '-1' }, [], 'سعر التكلفة: لا يقبل قيمة سالبة'],
    [{ stock_quantity: '-1' }, [], 'المخزون: لا يقبل قيمة سالبة'],
    [{}, [[ing, '-1']], 'كمية المكون: يجب أن تكون أكبر من صفر'],
    [{ name: undefined }, [], 'الاسم: حقل مطلوب'],
  ]) {
    const form = { ...typed, ...fields };
    const pairs = Object.entries(form).filter(([, v]) => v !== undefined);
    const res = await admin.postForm('/products', [...pairs, ...recipeFields(lines)]);
    assert.equal(res.status, 400, refusal);
    assert.equal(textById(res.text, 'products-refusal'), `تعذرت إضافة المنتج: ${refusal}`);
    for (const [id, name] of [['p-code', 'code'], ['p-name', 'name'], ['p-cost', 'cost_price'], ['p-price', 'selling_price'],
      ['p-stock', 'stock_quantity'], ['p-unit', 'unit']]) {
      const shown = attrById(res.text, id, 'value').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
      assert.equal(shown, form[name] ?? '', `${refusal}: ${name}`);
    }
    assert.match(res.text, /id="p-tax" name="has_tax" value="1" checked>/);
    assert.match(res.text, new RegExp(`<option value="${category}" selected>`));
    if (lines.length) assert.match(res.text, new RegExp(`data-lines="\\[\\{&quot;id&quot;:&quot;${ing}&quot;,&quot;quantity&quot;:&quot;-1&quot;\\}\\]"`));
  }
  assert.equal(await productCount(), before);
});

test('a failing add stores neither the product nor any recipe line', async () => {
  const ing = await insertProduct('FAIL-ING', { ingredient: true });
  // Valid fields, with some replaced (null leaves one out).
  const fields = (code, over = {}, extra = []) => [
    ['code', code],
    ...Object.entries({ name: 'Broken', category_id: category, supplier_id: supplier, cost_price: '1', selling_price: '2', ...over })
      .filter(([, v]) => v !== null),
    ...extra,
  ];
  const kit = { product_type: 'kit' };
  const cases = [
    // Refused while reading, before anything is written: a missing field as the client's fault (400, no line).
    { fields: fields('F-1', { cost_price: null }), status: 400 },
    { fields: fields('F-2', { stock_quantity: '' }), line: /^Error adding product: / },
    { fields: fields('F-3', { cost_price: 'nan' }), line: /^Error adding product: / },
    // A category that does not exist is found while reading, not by the foreign key.
    { fields: fields('F-7', { category_id: '999999' }), line: /^Error adding product: الفئة: لا توجد فئة بالرقم 999999$/ },
    // Failing after the product was written: the recipe's conversion or the database.
    { fields: fields('F-4', kit, recipeFields([[ing, '1'], ['1.5', '2']])), line: /^Database error adding product: / },
    { fields: fields('F-5', kit, recipeFields([[ing, 'abc']])), line: /^Database error adding product: / },
    { fields: fields('F-6', kit, recipeFields([[999999, '1']])), line: /^Database error adding product: / },
  ];
  for (const c of cases) {
    const printed = server.output().length;
    const res = await admin.postForm('/products-management/product/add', c.fields);
    const code = c.fields[0][1];
    assert.equal(res.status, c.status ?? 500, code);
    assert.match(res.text, /^Error adding product: ./, code);
    if (c.line) await lineAfter(printed, c.line);
    assert.deepEqual(await server.sql('SELECT id FROM product WHERE code = ?', [code]), [], code);
  }
  assert.deepEqual(await server.sql('SELECT * FROM product_ingredient WHERE ingredient_id = ?', [ing]), []);
});

test('an update sets prices and replaces a composite recipe, never the stock', async () => {
  const a = await insertProduct('UP-A', { ingredient: true });
  const b = await insertProduct('UP-B', { ingredient: true });
  const kit = await insertProduct('UP-KIT', { type: 'kit', stock: 7, unit: 'Kit' });
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 1), (?, ?, 2)', [kit, a, kit, b]);

  const replaced = await admin.postForm(`/products-management/product/update/${kit}`, [
    ['cost_price', '4'], ['selling_price', '١٥'], ...recipeFields([[a, '3'], [b, '']]),
  ]);
  assert.equal(replaced.status, 200);
  assert.deepEqual(replaced.json(), { success: true, message: 'Product updated successfully' });
  assert.deepEqual(await recipeOf(kit), [{ ingredient_id: a, quantity: 3 }]);

  const emptied = await admin.postForm(`/products-management/product/update/${kit}`, { cost_price: '5', selling_price: '16' });
  assert.equal(emptied.status, 200);
  assert.deepEqual(await recipeOf(kit), []);
  const [row] = await server.sql('SELECT cost_price, selling_price, stock_quantity, product_type, unit, code FROM product WHERE id = ?', [kit]);
  assert.deepEqual({ ...row }, { cost_price: 5, selling_price: 16, stock_quantity: 7, product_type: 'kit', unit: 'Kit', code: 'UP-KIT' });

  // A simple product keeps whatever lines it has; posted pairs are ignored.
  const simple = await insertProduct('UP-SIMPLE', { stock: 3 });
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 1)', [simple, a]);
  const kept = await admin.postForm(`/products-management/product/update/${simple}`, [['cost_price', '1'], ['selling_price', '2'], ...recipeFields([[b, '9']])]);
  assert.equal(kept.status, 200);
  assert.deepEqual(await recipeOf(simple), [{ ingredient_id: a, quantity: 1 }]);

  // A failure keeps the prices and the recipe as they were.
  await admin.postForm(`/products-management/product/update/${kit}`, [['cost_price', '5'], ['selling_price', '16'], ...recipeFields([[a, '1']])]);
  const bad = await admin.postForm(`/products-management/product/update/${kit}`, [['cost_price', '99'], ['selling_price', 'twelve'], ...recipeFields([[b, '1']])]);
  assert.equal(bad.status, 500);
  assert.equal(typeof bad.json().error, 'string');
  assert.deepEqual(Object.keys(bad.json()), ['error']);
  assert.deepEqual(await recipeOf(kit), [{ ingredient_id: a, quantity: 1 }]);
  assert.equal((await server.sql('SELECT cost_price FROM product WHERE id = ?', [kit]))[0].cost_price, 5);

  const missing = await admin.postForm('/products-management/product/update/999999', { cost_price: '1', selling_price: '1' });
  assert.equal(missing.status, 404);
  assert.deepEqual(missing.json(), { error: 'Product not found' });
});

test('deleting a product: 204 with its recipe, refusals for ingredients, missing and referenced products', async () => {
  const ing = await insertProduct('DEL-ING', { ingredient: true });
  const kit = await insertProduct('DEL-KIT', { type: 'kit', unit: 'Kit' });
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 1)', [kit, ing]);

  const done = await admin.delete(`/products-management/product/delete/${kit}`);
  assert.equal(done.status, 204);
  assert.equal(done.text, '');
  assert.deepEqual(await server.sql('SELECT id FROM product WHERE id = ?', [kit]), []);
  assert.deepEqual(await recipeOf(kit), []);

  const again = await admin.delete(`/products-management/product/delete/${kit}`);
  assert.equal(again.status, 404);
  assert.equal(again.text, 'Product not found');

  const ingredient = await admin.delete(`/products-management/product/delete/${ing}`);
  assert.equal(ingredient.status, 400);
  assert.equal(ingredient.text, 'Cannot delete ingredient through this endpoint');

  // A preparation method still names it: nothing goes, its own recipe included.
  const held = await insertProduct('DEL-HELD', { type: 'kit', unit: 'Kit' });
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 2)', [held, ing]);
  await server.sql("INSERT INTO preparation_methods (product_id, preparation_method, prep_time) VALUES (?, 'Mix', 3)", [held]);
  const refused = await admin.delete(`/products-management/product/delete/${held}`);
  assert.equal(refused.status, 500);
  assert.equal(refused.text, 'Error deleting product');
  await lineAfter(0, /^Error deleting product: /);
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM product WHERE id = ?', [held]))[0].n, 1);
  assert.deepEqual(await recipeOf(held), [{ ingredient_id: ing, quantity: 2 }]);
});

test('the products page needs can_manage_inventory; its form adds products and ingredients', async () => {
  const productsOnly = await userWith('stocker-no', ['can_manage_products']);
  const before = await productCount();
  for (const res of [
    await productsOnly.get('/products'),
    await productsOnly.postForm('/products', { code: 'NOPE', name: 'n', category, supplier, cost_price: 1, selling_price: 1, unit: 'Each' }),
  ]) {
    assert.equal(res.status, 403);
    assert.equal(res.text, 'Access denied');
  }
  assert.equal(await productCount(), before);

  const ing = await insertProduct('PG-ING', { ingredient: true });
  const fields = [['name', 'Page item'], ['category', category], ['supplier', supplier], ['cost_price', '2'], ['selling_price', '6'], ['unit', 'Box']];
  const added = await admin.postForm('/products', [['code', 'PG-1'], ...fields, ['has_tax', ''], ...recipeFields([[ing, '2'], [ing, '']])]);
  assert.equal(added.status, 302);
  assert.equal(added.location, '/products');
  const [{ id: p1Id, ...p1 }] = await server.sql("SELECT id, product_type, unit, has_tax, is_ingredient, stock_quantity FROM product WHERE code = 'PG-1'");
  assert.deepEqual(p1, { product_type: 'each', unit: 'Box', has_tax: 1, is_ingredient: 0, stock_quantity: 0 });
  assert.deepEqual(await recipeOf(p1Id), [{ ingredient_id: ing, quantity: 2 }]);

  const asIngredient = await admin.postForm('/products', [['code', 'PG-2'], ...fields, ['is_ingredient', ''], ...recipeFields([[ing, '1']])]);
  assert.equal(asIngredient.status, 302);
  const [p2] = await server.sql("SELECT id, is_ingredient, selling_price FROM product WHERE code = 'PG-2'");
  assert.equal(p2.is_ingredient, 1);
  assert.equal(p2.selling_price, 6);
  assert.deepEqual(await recipeOf(p2.id), []);

  const page = await admin.get('/products');
  assert.equal(page.status, 200);
  assert.match(page.text, /id="all-products-table"[\s\S]*PG-1[\s\S]*PG-2[\s\S]*<\/table>/);
});

test('catalogue writes are refused without their flag; reads stay open', async () => {
  const anyId = await insertProduct('FLAG-P', { type: 'kit', unit: 'Kit' });
  const viewer = await userWith('viewer', ['can_view_reports', 'can_manage_inventory']);
  const form = { code: 'FLAG-NEW', name: 'n', cost_price: '1', selling_price: '1', category_id: category, supplier_id: supplier, unit: 'Kg' };
  const plain = [
    ['POST', '/products-management/product/add'],
    ['DELETE', `/products-management/product/delete/${anyId}`],
    ['POST', '/products-management/ingredient/add'],
    ['POST', `/products-management/ingredient/edit/${anyId}`],
    ['DELETE', `/products-management/ingredient/delete/${anyId}`],
    ['DELETE', `/products-management/supplier/delete/${supplier}`],
    ['DELETE', `/products-management/category/delete/${category}`],
    ['POST', `/products-management/category/edit/${category}`],
  ];
  const json = [
    ['POST', `/products-management/product/update/${anyId}`],
    ['POST', '/products-management/supplier/add'],
    ['POST', '/products-management/category/add'],
    ['POST', '/products-management/preparation/add'],
    ['POST', '/products-management/preparation/edit/1'],
    ['DELETE', '/products-management/preparation/delete/1'],
  ];
  const send = (c, method, url) => (method === 'POST' ? c.postForm(url, form) : c.delete(url));
  const snapshot = () => server.sql('SELECT (SELECT COUNT(*) FROM product) AS p, (SELECT COUNT(*) FROM supplier) AS s, (SELECT COUNT(*) FROM category) AS c');
  const before = await snapshot();
  for (const [method, url] of plain) {
    const res = await send(viewer, method, url);
    assert.equal(res.status, 403, url);
    assert.equal(res.text, 'Access denied', url);
  }
  for (const [method, url] of json) {
    const res = await send(viewer, method, url);
    assert.equal(res.status, 403, url);
    assert.deepEqual(res.json(), { error: 'Access denied' }, url);
  }
  assert.deepEqual(await snapshot(), before);

  // The narrower flags open their own group only.
  const buyer = await userWith('buyer', ['can_manage_suppliers']);
  assert.equal((await buyer.postForm('/products-management/supplier/add', { name: 'Allowed' })).status, 200);
  assert.equal((await buyer.postForm('/products-management/category/add', { name: 'Not allowed' })).status, 403);
  const sorter = await userWith('sorter', ['can_manage_categories']);
  assert.equal((await sorter.postForm('/products-management/category/add', { name: 'Allowed' })).status, 200);
  assert.equal((await sorter.postForm('/products-management/supplier/add', { name: 'Not allowed' })).status, 403);

  for (const url of ['/products-management', `/products-management/product/${anyId}`, `/products-management/product/edit/${anyId}`]) {
    assert.equal((await viewer.get(url)).status, 200, url);
  }
});
