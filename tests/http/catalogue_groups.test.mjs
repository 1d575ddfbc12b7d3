// Suppliers, categories and ingredients over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, client } from '../lib/harness.mjs';

let server;
let admin;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = async (sql, params = []) => (await server.sql(sql, params))[0].n;

// The console lines printed after the first `from` ones, once `last` shows up.
async function linesAfter(from, last) {
  for (let i = 0; i < 100; i++) {
    const lines = server.output().slice(from);
    if (lines.includes(last)) return lines;
    await sleep(20);
  }
  assert.fail(`no console line ${last}`);
}

async function insertProduct(code, { ingredient = false, category, supplier }) {
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, is_ingredient, product_type,
       stock_quantity, min_stock, unit) VALUES (?, ?, ?, ?, 1, 2, ?, 'each', 0, 5, 'Kg')`,
    [code, `Name ${code}`, category, supplier, ingredient ? 1 : 0],
  );
  return res.insertId;
}

before(async () => {
  server = await startServer();
  admin = client(server);
  assert.equal((await admin.login('admin', 'admin-test-pass')).status, 302);
});
after(() => server?.stop());

test('ingredients: the first add creates the default supplier and category, later adds reuse them', async () => {
  // A first add the database refuses takes the supplier and category it created with it.
  await server.sql(`CREATE TRIGGER refuse_product BEFORE INSERT ON product FOR EACH ROW
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'`);
  const refused = await admin.postForm('/products-management/ingredient/add', {
    code: 'ING-0', name: 'Salt', cost_price: '1', unit: 'Kg',
  });
  await server.sql('DROP TRIGGER refuse_product');
  assert.equal(refused.status, 500);
  assert.match(refused.text, /^Error adding ingredient: ./);
  assert.equal(await count('SELECT COUNT(*) AS n FROM supplier'), 0);
  assert.equal(await count('SELECT COUNT(*) AS n FROM category'), 0);

  const printed = server.output().length;
  const first = await admin.postForm('/products-management/ingredient/add', {
    code: 'ING-1', name: 'Flour', cost_price: '٢.٥', initial_stock: ' 10 ', unit: 'Kg',
  });
  assert.equal(first.status, 302);
  assert.equal(first.location, '/products-management');
  assert.deepEqual(await linesAfter(printed, 'Successfully added ingredient'), [
    'Created default supplier',
    'Created ingredients category',
    'Adding new ingredient to session',
    'Committing transaction',
    'Successfully added ingredient',
  ]);
  const second = await admin.postForm('/products-management/ingredient/add', { code: 'ING-2', name: 'Sugar', cost_price: '0', unit: 'Gram' });
  assert.equal(second.status, 302);

  assert.deepEqual(
    (await server.sql('SELECT name, phone FROM supplier')).map((r) => ({ ...r })),
    [{ name: 'Default Supplier', phone: '123456789' }],
  );
  assert.deepEqual(
    (await server.sql('SELECT name, description FROM category')).map((r) => ({ ...r })),
    [{ name: 'Ingredients', description: 'Raw materials and ingredients' }],
  );
  const rows = await server.sql(
    `SELECT p.code, p.cost_price, p.selling_price, p.stock_quantity, p.unit, p.is_ingredient, p.product_type, p.has_tax,
       c.name AS category, s.name AS supplier
     FROM product p JOIN category c ON c.id = p.category_id JOIN supplier s ON s.id = p.supplier_id ORDER BY p.id`,
  );
  assert.deepEqual(rows.map((r) => ({ ...r })), [
    { code: 'ING-1', cost_price: 2.5, selling_price: 0, stock_quantity: 10, unit: 'Kg', is_ingredient: 1, product_type: 'each', has_tax: 0, category: 'Ingredients', supplier: 'Default Supplier' },
    { code: 'ING-2', cost_price: 0, selling_price: 0, stock_quantity: 0, unit: 'Gram', is_ingredient: 1, product_type: 'each', has_tax: 0, category: 'Ingredients', supplier: 'Default Supplier' },
  ]);
});

test('ingredients: refusals of the add form', async () => {
  const [{ id: catId }] = await server.sql("SELECT id FROM category WHERE name = 'Ingredients'");
  const [{ id: supId }] = await server.sql("SELECT id FROM supplier WHERE name = 'Default Supplier'");
  await insertProduct('SELL-1', { category: catId, supplier: supId });
  const ok = { code: 'NEW-1', name: 'n', cost_price: '1', unit: 'Kg' };
  const cases = [
    [{ ...ok, cost_price: '' }, 'Missing required fields'],
    [{ code: 'NEW-1', name: 'n', cost_price: '1' }, 'Missing required fields'],
    [{ ...ok, cost_price: 'abc' }, 'Invalid numeric values'],
    [{ ...ok, initial_stock: 'ten' }, 'Invalid numeric values'],
    [{ ...ok, initial_stock: 'inf' }, 'Invalid numeric values'],
    [{ ...ok, code: 'SELL-1' }, 'Product code already exists'],
  ];
  const before = await count('SELECT COUNT(*) AS n FROM product');
  for (const [fields, message] of cases) {
    const res = await admin.postForm('/products-management/ingredient/add', fields);
    assert.equal(res.status, 400, JSON.stringify(fields));
    assert.equal(res.text, message, JSON.stringify(fields));
  }
  assert.equal(await count('SELECT COUNT(*) AS n FROM product'), before);
  await linesAfter(0, 'Invalid numeric values could not convert text to a number: \'ten\'');
});

test('ingredients: details, edit and delete', async () => {
  const [{ id: catId }] = await server.sql("SELECT id FROM category WHERE name = 'Ingredients'");
  const [{ id: supId }] = await server.sql("SELECT id FROM supplier WHERE name = 'Default Supplier'");
  const ing = await insertProduct('ED-ING', { ingredient: true, category: catId, supplier: supId });
  const other = await insertProduct('ED-OTHER', { ingredient: true, category: catId, supplier: supId });
  const sellable = await insertProduct('ED-SELL', { category: catId, supplier: supId });
  await server.sql('UPDATE product SET stock_quantity = 12 WHERE id = ?', [ing]);

  const details = await admin.get(`/products-management/ingredient/${ing}`);
  assert.equal(details.status, 200);
  assert.deepEqual(details.json(), { id: ing, code: 'ED-ING', name: 'Name ED-ING', unit: 'Kg' });
  const missing = await admin.get('/products-management/ingredient/999999');
  assert.equal(missing.status, 404);
  assert.equal(missing.text, 'Ingredient not found');

  const edited = await admin.postForm(`/products-management/ingredient/edit/${ing}`, { code: 'ED-ING2', name: 'Butter', cost_price: '7.25', unit: 'Gram' });
  assert.equal(edited.status, 204);
  assert.equal(edited.text, '');
  const snapshot = async () => ({ ...(await server.sql('SELECT code, name, cost_price, unit, stock_quantity, is_ingredient FROM product WHERE id = ?', [ing]))[0] });
  const afterEdit = await snapshot();
  assert.deepEqual(afterEdit, { code: 'ED-ING2', name: 'Butter', cost_price: 7.25, unit: 'Gram', stock_quantity: 12, is_ingredient: 1 });

  // Failures change nothing: no unit (the client's fault, 400), a price that is no number, another
  // product's code. Each refusal names the field by its label.
  for (const [fields, status, refusal] of [
    [{ code: 'CHANGED', name: 'Changed', cost_price: '1' }, 400, 'Error updating ingredient: الوحدة: حقل مطلوب'],
    [{ code: 'CHANGED', name: 'Changed', cost_price: 'x', unit: 'Kg' }, 500, 'Error updating ingredient: سعر التكلفة: ليس رقماً'],
    [{ code: 'ED-OTHER', name: 'Changed', cost_price: '1', unit: 'Kg' }, 500, 'Error updating ingredient: الكود: مستخدم لمنتج آخر'],
  ]) {
    const res = await admin.postForm(`/products-management/ingredient/edit/${ing}`, fields);
    assert.equal(res.status, status, JSON.stringify(fields));
    assert.equal(res.text, refusal);
  }
  assert.deepEqual(await snapshot(), afterEdit);
  const missingEdit = await admin.postForm('/products-management/ingredient/edit/999999', { code: 'a', name: 'b', cost_price: '1', unit: 'Kg' });
  assert.equal(missingEdit.status, 404);
  assert.equal(missingEdit.text, 'Ingredient not found');

  // Deleting: refused while a recipe uses it, for a sellable product, and for an unknown id.
  const kit = await insertProduct('ED-KIT', { category: catId, supplier: supId });
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, 1)', [kit, other]);
  const refusals = [
    [other, 400, 'Cannot delete ingredient that is used in products'],
    [sellable, 400, 'Not an ingredient'],
    [999999, 404, 'Ingredient not found'],
  ];
  for (const [id, status, text] of refusals) {
    const res = await admin.delete(`/products-management/ingredient/delete/${id}`);
    assert.equal(res.status, status, text);
    assert.equal(res.text, text);
  }
  assert.equal(await count('SELECT COUNT(*) AS n FROM product WHERE id IN (?, ?)', [other, sellable]), 2);

  const removed = await admin.delete(`/products-management/ingredient/delete/${ing}`);
  assert.equal(removed.status, 204);
  assert.equal(await count('SELECT COUNT(*) AS n FROM product WHERE id = ?', [ing]), 0);
  await server.sql('DELETE FROM product_ingredient WHERE ingredient_id = ?', [other]);
  assert.equal((await admin.delete(`/products-management/ingredient/delete/${other}`)).status, 204);
});

test('suppliers: add without duplicate test, delete refused while products name it', async () => {
  for (let i = 0; i < 2; i++) {
    const res = await admin.postForm('/products-management/supplier/add', { name: 'Twin' });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { success: true, message: 'Supplier added successfully' });
  }
  const twins = await server.sql("SELECT id, phone, email FROM supplier WHERE name = 'Twin' ORDER BY id");
  assert.deepEqual(twins.map((r) => [r.phone, r.email]), [['', ''], ['', '']]);

  const noName = await admin.postForm('/products-management/supplier/add', { phone: '1' });
  assert.deepEqual([noName.status, noName.json()], [400, { success: false, message: "missing form field 'name'" }]);

  const [{ id: catId }] = await server.sql("SELECT id FROM category WHERE name = 'Ingredients'");
  const [a, b] = twins.map((r) => r.id);
  await insertProduct('SUP-ING', { ingredient: true, category: catId, supplier: a });
  const inUse = await admin.delete(`/products-management/supplier/delete/${a}`);
  assert.equal(inUse.status, 400);
  assert.equal(inUse.text, 'Cannot delete supplier that has products');

  // A purchase invoice still names it: the database refuses and nothing goes.
  const [{ id: userId }] = await server.sql("SELECT id FROM user WHERE username = 'admin'");
  const withPurchase = (await server.sql("INSERT INTO supplier (name) VALUES ('Billed')")).insertId;
  await server.sql(
    "INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total) VALUES ('INV-1', ?, ?, NOW(), 1, 0, 0, 1)",
    [withPurchase, userId],
  );
  const billed = await admin.delete(`/products-management/supplier/delete/${withPurchase}`);
  assert.equal(billed.status, 500);
  assert.equal(billed.text, 'Error deleting supplier');
  assert.equal(await count('SELECT COUNT(*) AS n FROM supplier WHERE id = ?', [withPurchase]), 1);

  const done = await admin.delete(`/products-management/supplier/delete/${b}`);
  assert.equal(done.status, 204);
  assert.equal(done.text, '');
  const again = await admin.delete(`/products-management/supplier/delete/${b}`);
  assert.equal(again.status, 404);
  assert.equal(again.text, 'Supplier not found');
});

test('categories: add with a duplicate test, details, edit and delete', async () => {
  const added = await admin.postForm('/products-management/category/add', { name: 'Desserts' });
  assert.equal(added.status, 200);
  assert.deepEqual(added.json(), { success: true, message: 'Category added successfully' });
  const dup = await admin.postForm('/products-management/category/add', { name: 'desserts', description: 'x' });
  assert.equal(dup.status, 400);
  assert.deepEqual(dup.json(), { success: false, message: 'Category with this name already exists' });
  assert.equal(await count("SELECT COUNT(*) AS n FROM category WHERE name = 'Desserts'"), 1);

  const [{ id: desserts }] = await server.sql("SELECT id FROM category WHERE name = 'Desserts'");
  assert.deepEqual((await admin.get(`/products-management/category/${desserts}`)).json(), { id: desserts, name: 'Desserts', description: '' });
  const nullDesc = (await server.sql("INSERT INTO category (name, description) VALUES ('Bare', NULL)")).insertId;
  assert.deepEqual((await admin.get(`/products-management/category/${nullDesc}`)).json(), { id: nullDesc, name: 'Bare', description: null });

  // Renaming to another category's name is allowed.
  const renamed = await admin.postForm(`/products-management/category/edit/${nullDesc}`, { name: 'Desserts', description: 'Sweet' });
  assert.equal(renamed.status, 204);
  assert.equal(await count("SELECT COUNT(*) AS n FROM category WHERE name = 'Desserts'"), 2);
  const noDescription = await admin.postForm(`/products-management/category/edit/${nullDesc}`, { name: 'Lost' });
  assert.equal(noDescription.status, 400);
  assert.equal(noDescription.text, 'Error updating category: الوصف: حقل مطلوب');
  assert.deepEqual({ ...(await server.sql('SELECT name, description FROM category WHERE id = ?', [nullDesc]))[0] }, { name: 'Desserts', description: 'Sweet' });

  const [{ id: supId }] = await server.sql("SELECT id FROM supplier WHERE name = 'Twin' LIMIT 1");
  await insertProduct('CAT-ING', { ingredient: true, category: desserts, supplier: supId });
  const inUse = await admin.delete(`/products-management/category/delete/${desserts}`);
  assert.equal(inUse.status, 400);
  assert.equal(inUse.text, 'Cannot delete category that has products');

  assert.equal((await admin.delete(`/products-management/category/delete/${nullDesc}`)).status, 204);
  for (const res of [
    await admin.delete(`/products-management/category/delete/${nullDesc}`),
    await admin.get(`/products-management/category/${nullDesc}`),
    await admin.postForm(`/products-management/category/edit/${nullDesc}`, { name: 'a', description: 'b' }),
  ]) {
    assert.equal(res.status, 404);
    assert.equal(res.text, 'Category not found');
  }
});
