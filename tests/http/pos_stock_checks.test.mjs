// The two read-only stock checks and their shortage messages, byte for byte.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let ids;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server);
  const add = (fields) => addProduct(server, cat, fields);
  ids = {
    tea: await add({ name: 'شاي', stock: 5 }),
    owed: await add({ name: 'Owed', stock: -1 }),
    milk: await add({ name: 'حليب', stock: 1, ingredient: true }),
    cocoa: await add({ name: 'Cocoa', stock: 0.25, ingredient: true }),
    salt: await add({ name: 'Salt', stock: 0.3, ingredient: true }),
    gone: await add({ name: 'Gone', stock: 0, ingredient: true }),
    latte: await add({ name: 'لاتيه', type: 'kit' }),
    broth: await add({ name: 'Broth', type: 'kit' }),
    pinch: await add({ name: 'Pinch', type: 'kit' }),
    phantom: await add({ name: 'Phantom', type: 'kit' }),
    box: await add({ name: 'Box', type: 'kit', stock: 2 }),
    service: await add({ name: 'Service', type: 'service' }),
    untyped: await add({ name: 'Untyped', type: null }),
  };
  // Latte: milk 0.5 twice (the same ingredient on two lines) and cocoa 0.1 per cup.
  await addRecipeLine(server, ids.latte, ids.milk, 0.5);
  await addRecipeLine(server, ids.latte, ids.cocoa, 0.1);
  await addRecipeLine(server, ids.latte, ids.milk, 0.5);
  await addRecipeLine(server, ids.broth, ids.salt, 0.1);
  // Pinch: salt 0.2 on two lines; each is covered by 0.3 on its own, both are not.
  await addRecipeLine(server, ids.pinch, ids.salt, 0.2);
  await addRecipeLine(server, ids.pinch, ids.salt, 0.2);
  await addRecipeLine(server, ids.phantom, ids.gone, 1);
  // A recipe line whose ingredient was deleted is passed over; only a session
  // without key checks can leave such a line behind.
  const conn = await server.db.pool.getConnection();
  try {
    await conn.query('SET FOREIGN_KEY_CHECKS = 0');
    await conn.query('DELETE FROM product WHERE id = ?', [ids.gone]);
    await conn.query('SET FOREIGN_KEY_CHECKS = 1');
  } finally {
    conn.release();
  }
});
after(() => server?.stop());

const OK = { success: true, message: 'المخزون متوفر' };

test('both checks answer every case with the same figures; only the recipe message differs', async () => {
  const cases = [
    // [product, quantity, status, check_stock answer, check_stock_american answer]
    ['tea', 5, 200, OK, OK],
    ['tea', 0, 200, OK, OK],
    ['tea', 6, 400, 'عذراً، الكمية المتوفرة من شاي هي 5.0 فقط', 'عذراً، الكمية المتوفرة من شاي هي 5.0 فقط'],
    ['owed', 0, 400, 'عذراً، الكمية المتوفرة من Owed هي -1.0 فقط', 'عذراً، الكمية المتوفرة من Owed هي -1.0 فقط'],
    ['latte', 1, 200, OK, OK],
    ['latte', 3, 400,
      'عذراً، لا يمكن إعداد لاتيه لعدم توفر المكونات الكافية: حليب (متوفر: 1.0, مطلوب: 1.5)، Cocoa (متوفر: 0.25, مطلوب: 0.3)، حليب (متوفر: 1.0, مطلوب: 1.5)',
      'عذراً، لا يمكن إعداد لاتيه لعدم توفر المكونات الكافية'],
    ['broth', 3, 200, OK, OK], // 3 x 0.1 needs the decimal 0.3, not its binary 0.30000000000000004
    ['broth', 4, 400,
      'عذراً، لا يمكن إعداد Broth لعدم توفر المكونات الكافية: Salt (متوفر: 0.3, مطلوب: 0.4)',
      'عذراً، لا يمكن إعداد Broth لعدم توفر المكونات الكافية'],
    // As the sale takes it: the second line finds 0.1 left after the first.
    ['pinch', 1, 400,
      'عذراً، لا يمكن إعداد Pinch لعدم توفر المكونات الكافية: Salt (متوفر: 0.1, مطلوب: 0.2)',
      'عذراً، لا يمكن إعداد Pinch لعدم توفر المكونات الكافية'],
    ['phantom', 1000, 200, OK, OK],
    ['box', 2, 200, OK, OK],
    ['box', 3, 400, 'عذراً، الكمية المتوفرة من Box هي 2.0 فقط', 'عذراً، الكمية المتوفرة من Box هي 2.0 فقط'],
    ['service', 1, 400, 'نوع المنتج غير معروف: service', 'نوع المنتج غير معروف: service'],
    ['untyped', 1, 400, 'نوع المنتج غير معروف: None', 'نوع المنتج غير معروف: None'],
  ];
  for (const [name, quantity, status, table, counter] of cases) {
    for (const [route, expected] of [['check_stock', table], ['check_stock_american', counter]]) {
      const res = await admin.get(`/${route}/${ids[name]}/${quantity}`);
      assert.equal(res.status, status, `${route} ${name} × ${quantity}`);
      assert.deepEqual(res.json(), typeof expected === 'string' ? { error: expected } : expected,
        `${route} ${name} × ${quantity}`);
    }
  }
  assert.equal(await stockOf(server, ids.tea), 5, 'a check moves nothing');
});

test('an unknown product id is 404; a path that is not digits reaches no check', async () => {
  for (const route of ['check_stock', 'check_stock_american']) {
    const res = await admin.get(`/${route}/999999/1`);
    assert.equal(res.status, 404);
    assert.deepEqual(res.json(), { error: 'المنتج غير موجود' });
    const bad = await admin.get(`/${route}/${ids.tea}/-1`);
    assert.equal(bad.status, 200);
    assert.match(bad.text, /حدث خطأ في النظام/);
  }
});

test('a kit naming one ingredient twice: each question says what the sale does, naming every short ingredient', async () => {
  const cat = await seedCatalogue(server, 'twice');
  const add = (fields) => addProduct(server, cat, fields);
  const a21 = await add({ name: 'Ing21a', stock: 0.3, ingredient: true });
  const b21 = await add({ name: 'Ing21b', stock: 1, ingredient: true });
  const a20 = await add({ name: 'Ing20a', stock: 0.3, ingredient: true });
  const cream = await add({ name: 'Cream', stock: 0.4, ingredient: true });
  const kit21 = await add({ name: 'Kit21', type: 'kit' });
  const kit20 = await add({ name: 'Kit20', type: 'kit' });
  const puff = await add({ name: 'Puff', type: 'kit' });
  for (const [kit, ingredient, perUnit] of [
    [kit21, a21, 0.2], [kit21, b21, 5], [kit21, a21, 0.2], [kit20, a20, 0.1], [kit20, a20, 0.2],
    [puff, cream, 0.2], [puff, cream, 0.2],
  ]) await addRecipeLine(server, kit, ingredient, perUnit);

  const kitShort = (kit) => `عذراً، لا يمكن إعداد ${kit} لعدم توفر المكونات الكافية`;
  let table = 70;
  // The four answers for `quantity` of the kit: both questions, the table's save and the counter's save.
  const answers = async (kit, name, quantity) => {
    const ask = async (route) => {
      const res = await admin.get(`/${route}/${kit}/${quantity}`);
      return res.status === 200 ? 'ok' : res.json().error;
    };
    const sell = async (path) => {
      const res = await admin.postJson(path, { cart: [{ product_name: name, quantity }] });
      return res.status === 200 ? 'ok' : res.json().error;
    };
    return [await ask('check_stock'), await ask('check_stock_american'),
      await sell(`/save_cart/${++table}`), await sell('/save_cart_american')];
  };
  const cases = [
    // [kit, name, quantity, the table question's list (null: covered), the table save's short ingredient]
    // In recipe order: Ing21a's second line finds 0.1 left by its first, as the sale finds it.
    [kit21, 'Kit21', 1, 'Ing21b (متوفر: 1.0, مطلوب: 5.0)، Ing21a (متوفر: 0.1, مطلوب: 0.2)', 'Ing21b (متوفر: 1.0, مطلوب: 5.0)'],
    [kit20, 'Kit20', 2, 'Ing20a (متوفر: 0.1, مطلوب: 0.4)', 'Ing20a (متوفر: 0.1, مطلوب: 0.4)'],
    [puff, 'Puff', 2, 'Cream (متوفر: 0.0, مطلوب: 0.4)', 'Cream (متوفر: 0.0, مطلوب: 0.4)'],
  ];
  for (const [kit, name, quantity, list, first] of cases) {
    assert.deepEqual(await answers(kit, name, quantity), [
      `${kitShort(name)}: ${list}`, kitShort(name), `${kitShort(name)}: ${first}`,
      `${kitShort(name)}: ${first.replace(/ \(.*$/, '')}`,
    ], `${name} × ${quantity}`);
  }
  assert.deepEqual([await stockOf(server, a21), await stockOf(server, b21), await stockOf(server, cream)], [0.3, 1, 0.4]);

  // Ing21b restocked: the question and the save both name Ing21a alone.
  await server.sql('UPDATE product SET stock_quantity = 5 WHERE id = ?', [b21]);
  const a21Short = `${kitShort('Kit21')}: Ing21a (متوفر: 0.1, مطلوب: 0.2)`;
  assert.deepEqual(await answers(kit21, 'Kit21', 1),
    [a21Short, kitShort('Kit21'), a21Short, `${kitShort('Kit21')}: Ing21a`]);
  // What the questions cover, the sale takes: a 0.2 + 0.2 kit from 0.4 of cream, once.
  assert.deepEqual((await answers(puff, 'Puff', 1)).slice(0, 3), ['ok', 'ok', 'ok']);
  assert.equal(await stockOf(server, cream), 0);
});
