// Saving a table's cart: merged lines, prices, stock taken by the increase
// only, refusals that store nothing, a page's additions over what it last saw,
// and a save sent again under its id.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addProduct, addRecipeLine, cartLines, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const SAVED = { success: true, message: 'Cart saved successfully', status: 'occupied' };
// A save's own words, without the table as stored that it also carries.
const saveWords = (res) => (({ success, message, status }) => ({ success, message, status }))(res.json());
const SAVE_ID_OF_ANOTHER_TABLE = 'This save_id belongs to a save of another table: nothing was stored';

const save = (table, cart, c = admin) => c.postJson(`/save_cart/${table}`, { cart });

describe('save_cart', () => {
  test('the Tea sequence: new line, same quantity, lower quantity, a refused rise, an exact rise', async () => {
    const tea = await addProduct(server, cat, { name: 'Tea', price: 6, stock: 5 });

    let res = await save(1, [{ product_name: 'Tea', quantity: 2, price: 999 }]);
    assert.equal(res.status, 200);
    assert.equal(res.text.trimEnd(), '{"success":true,"message":"Cart saved successfully","status":"occupied",' +
      '"cart":[{"product_id":' + tea + ',"product_name":"Tea","quantity":2,"price":6.0,"total":12.0}],"total":12.0,"revision":1}');
    assert.deepEqual(await cartLines(server, 1), [{ product_id: tea, quantity: 2, price: 6 }]);
    assert.equal(await stockOf(server, tea), 3);

    // Same quantity: no stock moves, the price follows the product's current price.
    await server.sql('UPDATE product SET selling_price = 7.5 WHERE id = ?', [tea]);
    res = await save(1, [{ product_name: 'Tea', quantity: 2 }]);
    assert.equal(res.status, 200);
    assert.deepEqual(await cartLines(server, 1), [{ product_id: tea, quantity: 2, price: 7.5 }]);
    assert.equal(await stockOf(server, tea), 3);

    // Lowered: nothing is put back.
    res = await save(1, [{ product_name: 'Tea', quantity: 1 }]);
    assert.equal(res.status, 200);
    assert.equal((await cartLines(server, 1))[0].quantity, 1);
    assert.equal(await stockOf(server, tea), 3);

    // A rise of 3 against a stock of 2 is refused and stores nothing.
    await server.sql('UPDATE product SET stock_quantity = 2 WHERE id = ?', [tea]);
    res = await save(1, [{ product_name: 'Tea', quantity: 4 }]);
    assert.equal(res.status, 400);
    assert.deepEqual(res.json(), { error: 'عذراً، الكمية المتوفرة من Tea هي 2.0 فقط' });
    assert.equal((await cartLines(server, 1))[0].quantity, 1);
    assert.equal(await stockOf(server, tea), 2);

    // An equal stock suffices.
    await server.sql('UPDATE product SET stock_quantity = 3 WHERE id = ?', [tea]);
    res = await save(1, [{ product_name: 'Tea', quantity: 4 }]);
    assert.equal(res.status, 200);
    assert.equal((await cartLines(server, 1))[0].quantity, 4);
    assert.equal(await stockOf(server, tea), 0);
  });

  test('lines not posted stay as they are; only the posted increase is taken', async () => {
    const coffee = await addProduct(server, cat, { name: 'Coffee', price: 12.5, stock: 10 });
    const cake = await addProduct(server, cat, { name: 'Cake', price: 30, stock: 10 });
    assert.equal((await save(2, [{ product_name: 'Coffee', quantity: 1 }, { product_name: 'Cake', quantity: 2 }])).status, 200);
    assert.equal((await save(2, [{ product_name: 'Coffee', quantity: 3 }])).status, 200);
    assert.deepEqual(await cartLines(server, 2), [
      { product_id: coffee, quantity: 3, price: 12.5 },
      { product_id: cake, quantity: 2, price: 30 },
    ]);
    assert.equal(await stockOf(server, coffee), 7);
    assert.equal(await stockOf(server, cake), 8);

    // An empty post changes nothing, and the answer reports the stored lines.
    const res = await save(2, []);
    assert.equal(res.status, 200);
    assert.equal(res.json().status, 'occupied');
    assert.equal((await cartLines(server, 2)).length, 2);
    assert.equal((await save(3, [])).json().status, 'available');
  });

  test('a kit takes its ingredients through the recipe; a short ingredient refuses the whole save', async () => {
    const flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
    const sugar = await addProduct(server, cat, { name: 'Sugar', stock: 0.5, ingredient: true });
    const pie = await addProduct(server, cat, { name: 'Pie', type: 'kit', price: 40 });
    await addRecipeLine(server, pie, flour, 0.5);
    await addRecipeLine(server, pie, sugar, 0.25);

    let res = await save(4, [{ product_name: 'Pie', quantity: 3 }]);
    assert.equal(res.status, 400);
    assert.deepEqual(res.json(), {
      error: 'عذراً، لا يمكن إعداد Pie لعدم توفر المكونات الكافية: Sugar (متوفر: 0.5, مطلوب: 0.75)',
    });
    assert.equal(await stockOf(server, flour), 10, 'the flour taken before the short sugar is undone');
    assert.deepEqual(await cartLines(server, 4), []);

    res = await save(4, [{ product_name: 'Pie', quantity: 2 }]);
    assert.equal(res.status, 200);
    assert.equal(await stockOf(server, flour), 9);
    assert.equal(await stockOf(server, sugar), 0);
  });

  test('the checked take compares the decimal amounts, not their binary remainders', async () => {
    // 0.1 * 3 is 0.30000000000000004 in binary: a stock of 0.3 still covers three, not four.
    const salt = await addProduct(server, cat, { name: 'Salt', stock: 0.3, ingredient: true });
    const soup = await addProduct(server, cat, { name: 'Soup', type: 'kit' });
    await addRecipeLine(server, soup, salt, 0.1);
    let res = await save(5, [{ product_name: 'Soup', quantity: 4 }]);
    assert.equal(res.status, 400);
    assert.match(res.json().error, /Salt \(متوفر: 0\.3, مطلوب: 0\.4\)$/);
    res = await save(5, [{ product_name: 'Soup', quantity: 3 }]);
    assert.equal(res.status, 200);
    assert.equal(await stockOf(server, salt), 0);
  });

  test('a kit without recipe lines keeps its own stock; an unknown type is saved without moving stock', async () => {
    const box = await addProduct(server, cat, { name: 'Gift box', type: 'kit', stock: 1 });
    const odd = await addProduct(server, cat, { name: 'Odd', type: 'service', stock: 0 });
    let res = await save(6, [{ product_name: 'Gift box', quantity: 2 }]);
    assert.deepEqual(res.json(), { error: 'عذراً، الكمية المتوفرة من Gift box هي 1.0 فقط' });
    res = await save(6, [{ product_name: 'Gift box', quantity: 1 }, { product_name: 'Odd', quantity: 4 }]);
    assert.equal(res.status, 200);
    assert.equal(await stockOf(server, box), 0);
    assert.equal(await stockOf(server, odd), 0);
    assert.equal((await cartLines(server, 6)).length, 2);
  });

  test('a recipe line whose ingredient is gone is passed over; a kit left with none takes nothing', async () => {
    const rice = await addProduct(server, cat, { name: 'Rice', stock: 4, ingredient: true });
    const saffron = await addProduct(server, cat, { name: 'Saffron', stock: 1, ingredient: true });
    const pilaf = await addProduct(server, cat, { name: 'Pilaf', type: 'kit', stock: 7 });
    const ghost = await addProduct(server, cat, { name: 'Ghost dish', type: 'kit', stock: 7 });
    await addRecipeLine(server, pilaf, rice, 1);
    await addRecipeLine(server, pilaf, saffron, 5);
    await addRecipeLine(server, ghost, saffron, 1);
    // Only a session without key checks can leave such lines behind.
    const conn = await server.db.pool.getConnection();
    try {
      await conn.query('SET FOREIGN_KEY_CHECKS = 0');
      await conn.query('DELETE FROM product WHERE id = ?', [saffron]);
      await conn.query('SET FOREIGN_KEY_CHECKS = 1');
    } finally {
      conn.release();
    }
    let res = await save(21, [{ product_name: 'Pilaf', quantity: 5 }]);
    assert.deepEqual(res.json(), { error: 'عذراً، لا يمكن إعداد Pilaf لعدم توفر المكونات الكافية: Rice (متوفر: 4.0, مطلوب: 5.0)' });
    res = await save(21, [{ product_name: 'Pilaf', quantity: 3 }, { product_name: 'Ghost dish', quantity: 9 }]);
    assert.equal(res.status, 200);
    assert.equal(await stockOf(server, rice), 1);
    assert.equal(await stockOf(server, pilaf), 7, 'a kit with a recipe keeps its own stock');
    assert.equal(await stockOf(server, ghost), 7, 'so does a kit whose ingredients are all gone');
  });

  test('an unknown product refuses the save and undoes the lines before it', async () => {
    const juice = await addProduct(server, cat, { name: 'Juice', stock: 5 });
    const res = await save(7, [{ product_name: 'Juice', quantity: 2 }, { product_name: 'Ghost', quantity: 1 }]);
    assert.equal(res.status, 400);
    assert.deepEqual(res.json(), { error: 'Product Ghost not found' });
    assert.deepEqual(await cartLines(server, 7), []);
    assert.equal(await stockOf(server, juice), 5);
  });

  test('one product on several lines of one save is one line: the quantities summed, or the additions on what is stored', async () => {
    const water = await addProduct(server, cat, { name: 'Water', price: 2, stock: 1000 });
    const W = (quantity, seen) => (seen === undefined ? { product_name: 'Water', quantity }
      : { product_name: 'Water', quantity, seen_quantity: seen });
    const cases = [
      // [what, table, the stored line's quantity (none: no line), posted lines, the line after (none: no line), stock taken]
      ['two new quantities', 8, undefined, [W(2), W(3)], 5, 5],
      ['two quantities over a stored line', 9, 1, [W(4), W(2)], 6, 5],
      ['two quantities lowering a stored line', 13, 9, [W(1), W(1)], 2, 0],
      ['two additions on a stored line', 14, 2, [W(3, 2), W(4, 2)], 5, 3],
      ['two additions without a stored line', 15, undefined, [W(1, 0), W(2, 0)], 3, 3],
      ['two removals from a stored line', 16, 5, [W(3, 5), W(4, 5)], 2, 0],
      ['removals beyond a stored line', 17, 2, [W(0, 2), W(0, 2)], 0, 0],
      ['a quantity, then an addition on it', 18, 2, [W(5), W(4, 3)], 6, 4],
      ['200 lines of 0 without a stored line', 19, undefined, Array(200).fill(W(0)), undefined, 0],
      ['200 additions of 0 without a stored line', 20, undefined, Array(200).fill(W(0, 0)), undefined, 0],
      ['200 lines of 0 over a stored line', 22, 3, Array(200).fill(W(0)), 0, 0],
    ];
    for (const [what, table, stored, lines, after, taken] of cases) {
      if (stored !== undefined) {
        await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, ?, 2)',
          [table, water, stored]);
      }
      const before = await stockOf(server, water);
      const res = await save(table, lines);
      assert.equal(res.status, 200, `${what}: ${res.text}`);
      assert.deepEqual(await cartLines(server, table),
        after === undefined ? [] : [{ product_id: water, quantity: after, price: 2 }], what);
      assert.equal(before - await stockOf(server, water), taken, what);
    }

    // The stock is tested once, against the sum: 3 + 3 of a stock of 5 is short by the whole stock.
    const still = await addProduct(server, cat, { name: 'Still water', stock: 5 });
    let res = await save(23, [{ product_name: 'Still water', quantity: 3 }, { product_name: 'Still water', quantity: 3 }]);
    assert.deepEqual([res.status, res.json()], [400, { error: 'عذراً، الكمية المتوفرة من Still water هي 5.0 فقط' }]);
    assert.deepEqual(await cartLines(server, 23), []);
    assert.equal(await stockOf(server, still), 5);

    // A line may hold a million units; lines that sum beyond it are refused like one line beyond it.
    const hire = await addProduct(server, cat, { name: 'Hall hire', type: 'service' });
    const H = (quantity, seen) => ({ product_name: 'Hall hire', quantity, seen_quantity: seen });
    res = await save(24, [H(600000), H(400001)].map(({ seen_quantity, ...line }) => line));
    assert.deepEqual([res.status, res.json()], [400, { error: 'Invalid cart data' }]);
    res = await save(24, [H(600000, 0), H(400001, 0)]);
    assert.deepEqual([res.status, res.json()], [400, { error: 'Invalid cart data' }]);
    assert.deepEqual(await cartLines(server, 24), []);
    res = await save(24, [H(600000, 0), H(400000, 0)]);
    assert.equal(res.status, 200, res.text);
    res = await save(24, [H(1, 0)]);
    assert.deepEqual([res.status, res.json()], [400, { error: 'Invalid cart data' }], 'one more on a full line');
    assert.deepEqual((await cartLines(server, 24)).map((l) => [l.product_id, l.quantity]), [[hire, 1000000]]);
  });

  test('unusable bodies and quantities are refused and store nothing', async () => {
    const bread = await addProduct(server, cat, { name: 'Bread', stock: 50 });
    const post = (body, type = 'application/json') =>
      admin.request('POST', '/save_cart/10', { body, headers: { 'content-type': type } });
    const cases = [
      ['no cart key', JSON.stringify({ items: [] }), 400, 'Invalid cart data'],
      ['null', 'null', 400, 'Invalid cart data'],
      ['an empty object', '{}', 400, 'Invalid cart data'],
      ['not JSON at all', 'cart=1', 400, 'Invalid cart data', 'application/x-www-form-urlencoded'],
      // Never a failure: the page would take it for a lost answer and send it again.
      ...['{"cart": [', '{"cart": []} x', '\u00ff', ''].map((text) => [`malformed JSON ${JSON.stringify(text)}`, text, 400, 'Invalid cart data']),
      ['a negative quantity', JSON.stringify({ cart: [{ product_name: 'Bread', quantity: 2 }, { product_name: 'Bread', quantity: -1 }] }), 400, 'Invalid cart data'],
      ['a fractional quantity', JSON.stringify({ cart: [{ product_name: 'Bread', quantity: 1.5 }] }), 400, 'Invalid cart data'],
      ['a quantity in text', JSON.stringify({ cart: [{ product_name: 'Bread', quantity: '2' }] }), 400, 'Invalid cart data'],
      ...[-1, 1.5, '1', null, 1e13].map((seen) => [`seen_quantity ${JSON.stringify(seen)}`,
        JSON.stringify({ cart: [{ product_name: 'Bread', quantity: 2, seen_quantity: seen }] }), 400, 'Invalid cart data']),
      ...['short12', 'x'.repeat(65), 'has space', 'ünïcode-12', 12345678, null, ''].map((id) => [`save_id ${JSON.stringify(id)}`,
        JSON.stringify({ cart: [{ product_name: 'Bread', quantity: 2 }], save_id: id }), 400, 'Invalid cart data']),
      ['a line without quantity', JSON.stringify({ cart: [{ product_name: 'Bread' }] }), 400, 'Invalid cart data'],
      ['a cart that is not a list', JSON.stringify({ cart: { product_name: 'Bread', quantity: 1 } }), 400, 'Invalid cart data'],
    ];
    for (const [name, body, status, error, type] of cases) {
      const res = await post(body, type);
      assert.equal(res.status, status, name);
      assert.deepEqual(res.json(), { error }, name);
    }
    assert.deepEqual(await cartLines(server, 10), []);
    assert.equal(await stockOf(server, bread), 50);

    // A whole number written as 2.0 is a whole number.
    assert.equal((await save(10, [{ product_name: 'Bread', quantity: 2.0 }])).status, 200);
    assert.equal(await stockOf(server, bread), 48);
  });

  test('a save id of 8 or of 64 allowed characters is taken', async () => {
    await addProduct(server, cat, { name: 'Rusk', stock: 5 });
    for (const id of ['Ab_-09zZ', 'a'.repeat(64)]) {
      const res = await admin.postJson('/save_cart/12', { cart: [{ product_name: 'Rusk', quantity: 1, seen_quantity: 0 }], save_id: id });
      assert.equal(res.status, 200, id);
    }
    assert.deepEqual((await cartLines(server, 12)).map((l) => l.quantity), [2]);
  });

  test('saving needs the table-service flag', async () => {
    await addProduct(server, cat, { name: 'Tonic', stock: 5 });
    const clerk = await userWithFlags(client, server, admin, 'clerk', ['can_view_reports']);
    const res = await save(11, [{ product_name: 'Tonic', quantity: 1 }], clerk);
    assert.equal(res.status, 403);
    assert.deepEqual(res.json(), { error: 'Access denied' });
    assert.deepEqual(await cartLines(server, 11), []);
  });
});

// What the table-service page posts: with each line the stored quantity it last
// saw, and an id per save.
describe('save_cart with what the page last saw and a save id', () => {
  let other; // a second screen
  before(async () => { other = await signedIn(client, server); });
  let seq = 0;
  const newId = () => `save-${process.pid}-${++seq}-abcdef`;
  const post = (table, cart, c = admin, saveId) => c.postJson(`/save_cart/${table}`, saveId ? { cart, save_id: saveId } : { cart });

  test('two screens that each added one to a stored line end with both units, in any order or at once', async () => {
    const grill = await addProduct(server, cat, { name: 'Grill plate', stock: 100 });
    const cases = [
      ['A then B', async (a, b) => [await a(), await b()]],
      ['B then A', async (a, b) => { const rb = await b(); return [await a(), rb]; }],
      ['at once', (a, b) => Promise.all([a(), b()])],
    ];
    for (const [i, [name, run]] of cases.entries()) {
      const table = 30 + i;
      assert.equal((await post(table, [{ product_name: 'Grill plate', quantity: 1 }])).status, 200);
      const before = await stockOf(server, grill);
      const line = [{ product_name: 'Grill plate', quantity: 2, seen_quantity: 1 }];
      const answers = await run(() => post(table, line, admin, newId()), () => post(table, line, other, newId()));
      assert.deepEqual(answers.map(saveWords), Array(2).fill(SAVED), name);
      assert.deepEqual((await cartLines(server, table)).map((l) => l.quantity), [3], name);
      assert.equal(before - await stockOf(server, grill), 2, name);
    }
  });

  test('a save built before the table checked out adds only what it added', async () => {
    const c1 = await addProduct(server, cat, { name: 'Item C1', stock: 10 });
    const c2 = await addProduct(server, cat, { name: 'Item C2', stock: 10 });
    assert.equal((await post(40, [{ product_name: 'Item C1', quantity: 1 }])).status, 200);
    assert.equal((await admin.postJson('/checkout/40', {})).status, 200);
    const res = await post(40, [
      { product_name: 'Item C1', quantity: 1, seen_quantity: 1 },
      { product_name: 'Item C2', quantity: 1, seen_quantity: 0 },
    ], other, newId());
    assert.deepEqual(saveWords(res), SAVED);
    assert.deepEqual((await cartLines(server, 40)).map((l) => [l.product_id, l.quantity]), [[c2, 1]]);
    assert.equal(await stockOf(server, c1), 9);
    assert.equal(await stockOf(server, c2), 9);
  });

  test('a save sent again under its id, one after the other or at once, stores once', async () => {
    const fries = await addProduct(server, cat, { name: 'Fries', stock: 20 });
    for (const [table, together] of [[41, false], [42, true]]) {
      const id = newId();
      const line = [{ product_name: 'Fries', quantity: 2, seen_quantity: 0 }];
      const send = (c) => post(table, line, c, id);
      const answers = together ? await Promise.all([send(admin), send(other)]) : [await send(admin), await send(admin)];
      for (const res of answers) assert.deepEqual(saveWords(res), SAVED);
      assert.deepEqual((await cartLines(server, table)).map((l) => l.quantity), [2]);
    }
    assert.equal(await stockOf(server, fries), 16);

    // Ids older than two days are forgotten as new ones are written.
    const old = newId();
    await server.sql('INSERT INTO cart_save (save_id, table_number, saved_at) VALUES (?, 44, UTC_TIMESTAMP() - INTERVAL 3 DAY)', [old]);
    assert.equal((await post(44, [{ product_name: 'Fries', quantity: 1, seen_quantity: 0 }], admin, newId())).status, 200);
    assert.deepEqual(await server.sql('SELECT save_id FROM cart_save WHERE save_id = ?', [old]), []);
  });

  test('a save id recorded for another table is refused there and stores nothing; on its own table it stays a repeat', async () => {
    const wrap = await addProduct(server, cat, { name: 'Falafel wrap', stock: 10 });
    const id = newId();
    const line = [{ product_name: 'Falafel wrap', quantity: 2, seen_quantity: 0 }];
    assert.equal((await post(45, line, admin, id)).status, 200);

    const refused = await post(46, line, other, id);
    assert.deepEqual([refused.status, refused.json()], [409, { error: SAVE_ID_OF_ANOTHER_TABLE }]);
    assert.deepEqual(await cartLines(server, 46), []);
    assert.deepEqual(await server.sql('SELECT table_number FROM cart_save WHERE save_id = ?', [id]), [{ table_number: 45 }]);

    const again = await post(45, line, other, id);
    assert.deepEqual(saveWords(again), SAVED);
    assert.deepEqual((await cartLines(server, 45)).map((l) => l.quantity), [2]);
    assert.equal(await stockOf(server, wrap), 8);

    // Sent to two tables at once, the id is stored for one of them only.
    const both = newId();
    const answers = await Promise.all([47, 48].map((table, i) => post(table, line, [admin, other][i], both)));
    assert.deepEqual(answers.map((r) => r.status).sort(), [200, 409], answers.map((r) => r.text).join(' '));
    const kept = [47, 48][answers.findIndex((r) => r.status === 200)];
    assert.deepEqual(await server.sql('SELECT table_number FROM cart_save WHERE save_id = ?', [both]), [{ table_number: kept }]);
    assert.deepEqual((await server.sql('SELECT table_number, quantity FROM cart_item WHERE table_number IN (47, 48)')),
      [{ table_number: kept, quantity: 2 }]);
    assert.equal(await stockOf(server, wrap), 6);
  });

  test('a refused save records no id: sent again after a restock, it is stored', async () => {
    const soup = await addProduct(server, cat, { name: 'Lentil soup', stock: 1 });
    const id = newId();
    const line = [{ product_name: 'Lentil soup', quantity: 2, seen_quantity: 0 }];
    const refused = await post(43, line, admin, id);
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json(), { error: 'عذراً، الكمية المتوفرة من Lentil soup هي 1.0 فقط' });
    assert.deepEqual(await server.sql('SELECT save_id FROM cart_save WHERE save_id = ?', [id]), []);
    await server.sql('UPDATE product SET stock_quantity = 5 WHERE id = ?', [soup]);
    assert.equal((await post(43, line, admin, id)).status, 200);
    assert.deepEqual((await cartLines(server, 43)).map((l) => l.quantity), [2]);
    assert.equal(await stockOf(server, soup), 3);
  });
});
