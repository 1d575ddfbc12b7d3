// Preparation methods of composite products and the recipe search over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, client } from '../lib/harness.mjs';

let server;
let admin;
const ids = {};

async function insertProduct(code, name, type) {
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, is_ingredient, product_type,
       stock_quantity, min_stock, unit) VALUES (?, ?, ?, ?, 1, 2, 0, ?, 0, 5, 'Kit')`,
    [code, name, ids.category, ids.supplier, type],
  );
  return res.insertId;
}

const methodsOf = (productId) =>
  server.sql('SELECT product_id, preparation_method, prep_time, notes FROM preparation_methods WHERE product_id = ?', [productId]);
const add = (fields) => admin.postForm('/products-management/preparation/add', fields);

before(async () => {
  server = await startServer();
  admin = client(server);
  assert.equal((await admin.login('admin', 'admin-test-pass')).status, 302);
  ids.category = (await server.sql("INSERT INTO category (name) VALUES ('Kitchen')")).insertId;
  ids.supplier = (await server.sql("INSERT INTO supplier (name) VALUES ('Market')")).insertId;
  ids.soup = await insertProduct('K-SOUP', 'Lentil Soup', 'kit');
  ids.salad = await insertProduct('K-SALAD', 'Green Salad', 'kit');
  ids.simple = await insertProduct('S-WATER', 'Water', 'each');
  ids.upper = await insertProduct('K-UPPER', 'Upper Kit', 'Kit');
});
after(() => server?.stop());

test('adding a preparation method: refusals in order, one per product, conversion failures roll back', async () => {
  const kitOnly = 'يجب اختيار منتج من نوع كيت';
  const required = 'جميع الحقول المطلوبة مطلوبة';
  const refusals = [
    [{ preparation_method: 'x', prep_time: '5' }, kitOnly],  // no product: the kit test answers first
    [{ product_id: 'abc', preparation_method: 'x', prep_time: '5' }, kitOnly],
    [{ product_id: '999999', preparation_method: 'x', prep_time: '5' }, kitOnly],
    [{ product_id: ids.simple, preparation_method: 'x', prep_time: '5' }, kitOnly],
    [{ product_id: ids.upper, preparation_method: 'x', prep_time: '5' }, kitOnly],  // "Kit" is not "kit"
    [{ product_id: ids.soup, preparation_method: '', prep_time: '5' }, required],
    [{ product_id: ids.soup, preparation_method: 'x' }, required],
  ];
  for (const [fields, message] of refusals) {
    const res = await add(fields);
    assert.equal(res.status, 400, JSON.stringify(fields));
    assert.deepEqual(res.json(), { success: false, message }, JSON.stringify(fields));
  }

  for (const prep_time of ['abc', '2.5', '2147483648', '99999999999999999999']) {
    const res = await add({ product_id: ids.soup, preparation_method: 'x', prep_time });
    assert.equal(res.status, 500, prep_time);
    assert.equal(res.json().success, false, prep_time);
    assert.equal(typeof res.json().message, 'string');
  }
  await server.waitForLine(/^Error adding preparation method: /);
  assert.deepEqual(await methodsOf(ids.soup), []);

  const ok = await add({ product_id: ids.soup, preparation_method: 'Rinse lentils\r\nBoil', prep_time: '-٠٢' });
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json(), { success: true, message: 'تمت إضافة طريقة التحضير بنجاح' });
  assert.deepEqual((await methodsOf(ids.soup)).map((r) => ({ ...r })), [
    { product_id: ids.soup, preparation_method: 'Rinse lentils\r\nBoil', prep_time: -2, notes: '' },
  ]);

  const second = await add({ product_id: ids.soup, preparation_method: 'Other', prep_time: '1' });
  assert.equal(second.status, 400);
  assert.deepEqual(second.json(), { success: false, message: 'يوجد طريقة تحضير مسجلة لهذا المنتج بالفعل' });
  assert.equal((await methodsOf(ids.soup)).length, 1);
});

test('reading, editing and deleting a preparation method', async () => {
  assert.equal((await add({ product_id: ids.salad, preparation_method: 'Wash\nCut', prep_time: '10', notes: 'cold' })).status, 200);
  const [{ id }] = await server.sql('SELECT id FROM preparation_methods WHERE product_id = ?', [ids.salad]);
  const record = async () => (await admin.get(`/products-management/preparation/${id}`)).json();
  assert.deepEqual(await record(), {
    id, product_id: ids.salad, product_name: 'Green Salad', preparation_method: 'Wash\nCut', prep_time: 10, notes: 'cold',
  });

  const edit = (fields) => admin.postForm(`/products-management/preparation/edit/${id}`, fields);
  // Only an empty notes field: the notes go, everything else stays.
  const cleared = await edit({ notes: '' });
  assert.equal(cleared.status, 200);
  assert.deepEqual(cleared.json(), { success: true, message: 'تم تحديث طريقة التحضير بنجاح' });
  assert.deepEqual(await record(), {
    id, product_id: ids.salad, product_name: 'Green Salad', preparation_method: 'Wash\nCut', prep_time: 10, notes: '',
  });

  // A failing time undoes the fields applied before it.
  for (const fields of [
    { product_id: ids.simple, preparation_method: 'Changed', prep_time: 'soon' },
    { product_id: '999999', preparation_method: 'Changed' },
  ]) {
    const res = await edit(fields);
    assert.equal(res.status, 500, JSON.stringify(fields));
    assert.equal(res.json().success, false);
  }
  assert.deepEqual((await record()).preparation_method, 'Wash\nCut');
  assert.deepEqual((await record()).product_id, ids.salad);

  // The edit does not test the product's kind, and an empty time keeps the time.
  const moved = await edit({ product_id: ids.simple, prep_time: '' });
  assert.equal(moved.status, 200);
  assert.deepEqual(await record(), {
    id, product_id: ids.simple, product_name: 'Water', preparation_method: 'Wash\nCut', prep_time: 10, notes: '',
  });

  const removed = await admin.delete(`/products-management/preparation/delete/${id}`);
  assert.equal(removed.status, 200);
  assert.deepEqual(removed.json(), { success: true, message: 'تم حذف طريقة التحضير بنجاح' });
  for (const res of [
    await admin.get(`/products-management/preparation/${id}`),
    await edit({ notes: 'x' }),
    await admin.delete(`/products-management/preparation/delete/${id}`),
  ]) {
    assert.equal(res.status, 404);
  }
});

test('the recipe search answers the first matching product with its trimmed steps', async () => {
  const soupSteps = await server.sql('SELECT id FROM preparation_methods WHERE product_id = ?', [ids.soup]);
  assert.equal(soupSteps.length, 1);
  await server.sql('UPDATE preparation_methods SET preparation_method = ? WHERE product_id = ?', [
    '  Rinse the lentils \r\n\r\n\tBoil for 20 minutes\t\r\n   \nSeason', ids.soup,
  ]);
  const found = await admin.get('/search_recipe/' + encodeURIComponent('LENTIL'));
  assert.equal(found.status, 200);
  assert.deepEqual(found.json(), { name: 'Lentil Soup', preparation_steps: ['Rinse the lentils', 'Boil for 20 minutes', 'Season'] });

  // "%" matches every product, so the first one (lowest id) is taken.
  const any = await admin.get('/search_recipe/' + encodeURIComponent('%'));
  assert.equal(any.status, 200);
  assert.equal(any.json().name, 'Lentil Soup');

  // The first match has no method: that is the answer, though a later match has one.
  const tea = await insertProduct('K-TEA', 'Green Tea', 'kit');
  await server.sql("INSERT INTO preparation_methods (product_id, preparation_method, prep_time) VALUES (?, 'Steep', 3)", [tea]);
  assert.deepEqual((await methodsOf(ids.salad)), []);
  const first = await admin.get('/search_recipe/' + encodeURIComponent('green'));
  assert.equal(first.status, 404);
  assert.deepEqual(first.json(), { error: 'لم يتم العثور على طريقة تحضير لـ "Green Salad"' });
  assert.equal((await admin.get('/search_recipe/' + encodeURIComponent('n t'))).json().name, 'Green Tea');

  for (const term of ['Pizza', "x' OR '1'='1"]) {
    const none = await admin.get('/search_recipe/' + encodeURIComponent(term));
    assert.equal(none.status, 404, term);
    assert.deepEqual(none.json(), { error: `لم يتم العثور على منتج باسم "${term}"` });
  }
});
