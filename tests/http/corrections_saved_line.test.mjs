// Taking a saved line off a table's cart with a manager's password: the units
// named come off the line and go back into stock, the line goes when none is
// left, and every refusal changes nothing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addProduct, addRecipeLine, cartLines, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let waiter; // tables only, no cancel right
let cat;

const MANAGER_PASSWORD = 'pw-boss';
const REFUSED = 'كلمة مرور المدير غير صحيحة أو ليس لديه صلاحية إلغاء';
const NOT_IN_CART = 'المنتج غير موجود في السلة';

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders']);
});
after(() => server?.stop());

let tableSeq = 100;

/** A saved line of `quantity` units of a new product (stock 10 before the save). */
async function savedLine(quantity = 3, fields = {}) {
  const table = ++tableSeq;
  const name = `Dish ${table}`;
  const id = await addProduct(server, cat, { name, price: 20, stock: 10, ...fields });
  const res = await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: name, quantity }] });
  assert.equal(res.status, 200, res.text);
  return { table, id, name };
}

const remove = (c, body) => c.postJson('/delete_saved_product', body);

test('a removal takes off the posted units and puts exactly those back; the line goes when none is left', async () => {
  const other = await signedIn(client, server, 'waiter', 'pw-waiter'); // a second screen
  const cases = [
    // [name, saved quantity, what happens between the dialog and the confirmation, posted, left, answer's status]
    ['2 of 3', 3, null, 2, 1, 'occupied'],
    ['the whole line', 3, null, 3, null, 'available'],
    // The manager was shown 2; another screen added one meanwhile, which stays.
    ['2 shown, one added since', 2, (l) => other.postJson(`/save_cart/${l.table}`,
      { cart: [{ product_name: l.name, quantity: 3, seen_quantity: 2 }] }), 2, 1, 'occupied'],
  ];
  for (const [name, saved, meanwhile, posted, left, status] of cases) {
    const line = await savedLine(saved);
    if (meanwhile) assert.equal((await meanwhile(line)).status, 200, name);
    const taken = 10 - await stockOf(server, line.id);
    const res = await remove(waiter, { product_id: line.id, table_number: line.table, quantity: posted, manager_password: MANAGER_PASSWORD });
    assert.equal(res.status, 200, `${name}: ${res.text}`);
    // The answer carries the table as left, exactly as the table's own read gives it.
    const { success: _read, ...stored } = (await waiter.get(`/get_cart_items/${line.table}`)).json();
    assert.deepEqual(res.json(), { success: true, message: 'تم حذف المنتج وإعادة الكمية للمخزون', status, ...stored }, name);
    assert.deepEqual((await cartLines(server, line.table)).map((l) => l.quantity), left === null ? [] : [left], name);
    assert.equal(10 - await stockOf(server, line.id), taken - posted, `${name}: exactly the posted units go back`);
  }
});

test('two removals at once of a line\'s units take them off once', async () => {
  const line = await savedLine(3);
  const body = { product_id: line.id, table_number: line.table, quantity: 2, manager_password: MANAGER_PASSWORD };
  const answers = await Promise.all([remove(waiter, body), remove(waiter, body)]);
  assert.deepEqual(answers.map((r) => r.status).sort(), [200, 400], answers.map((r) => r.text).join(' '));
  assert.deepEqual(answers.find((r) => r.status === 400).json(), { error: 'Invalid quantity' });
  assert.deepEqual((await cartLines(server, line.table)).map((l) => l.quantity), [1]);
  assert.equal(await stockOf(server, line.id), 9);
});

test('a table with other lines stays occupied; a table number in text reaches the same line', async () => {
  const table = ++tableSeq;
  const tea = await addProduct(server, cat, { name: `Tea ${table}`, stock: 10 });
  await addProduct(server, cat, { name: `Cake ${table}`, stock: 10 });
  await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: `Tea ${table}`, quantity: 1 }, { product_name: `Cake ${table}`, quantity: 1 }] });
  const res = await remove(waiter, { product_id: String(tea), table_number: String(table), quantity: 1, manager_password: MANAGER_PASSWORD });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json().status, 'occupied');
  assert.equal((await cartLines(server, table)).length, 1);
  assert.equal(await stockOf(server, tea), 10);
});

test('a composite product puts its ingredients back; an unknown type moves nothing', async () => {
  const flour = await addProduct(server, cat, { name: 'Flour', stock: 10, ingredient: true });
  const egg = await addProduct(server, cat, { name: 'Egg', stock: 10, ingredient: true });
  const table = ++tableSeq;
  const cake = await addProduct(server, cat, { name: 'Cake', type: 'kit', stock: 0 });
  await addRecipeLine(server, cake, flour, 0.5);
  await addRecipeLine(server, cake, egg, 2);
  await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Cake', quantity: 2 }] });
  assert.deepEqual([await stockOf(server, flour), await stockOf(server, egg)], [9, 6]);
  const res = await remove(waiter, { product_id: cake, table_number: table, quantity: 2, manager_password: MANAGER_PASSWORD });
  assert.equal(res.status, 200, res.text);
  assert.deepEqual([await stockOf(server, flour), await stockOf(server, egg), await stockOf(server, cake)], [10, 10, 0]);

  const odd = await savedLine(2, { type: 'service' });
  assert.equal((await remove(waiter, { product_id: odd.id, table_number: odd.table, quantity: 2, manager_password: MANAGER_PASSWORD })).status, 200);
  assert.equal(await stockOf(server, odd.id), 10);
});

test('refusals change nothing', async () => {
  const line = await savedLine(3);
  const good = { product_id: line.id, table_number: line.table, quantity: 1, manager_password: MANAGER_PASSWORD };
  const { product_id: _drop, ...withoutProduct } = good;
  await userWithFlags(client, server, admin, 'cashier', ['can_access_tables_section']);
  // A manager whose first permission row lacks the right: a later row does not count.
  await userWithFlags(client, server, admin, 'twice', []);
  const [{ id: twiceId }] = await server.sql("SELECT id FROM `user` WHERE username = 'twice'");
  await server.sql('INSERT INTO user_permission (user_id, can_cancel_orders) VALUES (?, 1)', [twiceId]);

  const cases = [
    [{ ...good, quantity: 0 }, 400, { error: 'Missing required data' }],
    [{ ...good, table_number: 0 }, 400, { error: 'Missing required data' }],
    [{ ...good, product_id: 0 }, 400, { error: 'Missing required data' }],
    [{ ...good, manager_password: '' }, 400, { error: 'Missing required data' }],
    [withoutProduct, 400, { error: 'Missing required data' }],
    [{ ...good, quantity: 4 }, 400, { error: 'Invalid quantity' }],
    [{ ...good, quantity: -1 }, 400, { error: 'Invalid quantity' }],
    [{ ...good, quantity: 1.5 }, 400, { error: 'Invalid quantity' }],
    [{ ...good, quantity: '2' }, 400, { error: 'Invalid quantity' }],
    [{ ...good, quantity: 1e20 }, 400, { error: 'Invalid quantity' }],
    [{ ...good, manager_password: 'wrong' }, 403, { error: REFUSED }],
    [{ ...good, manager_password: 'pw-cashier' }, 403, { error: REFUSED }],
    [{ ...good, manager_password: 'pw-twice' }, 403, { error: REFUSED }],
    [{ ...good, manager_password: MANAGER_PASSWORD, manager_username: 'cashier' }, 403, { error: REFUSED }],
    [{ ...good, table_number: line.table + 5000 }, 404, { error: NOT_IN_CART }],
    [{ ...good, table_number: 'seven' }, 404, { error: NOT_IN_CART }],
  ];
  let refusedSeq = 0;
  for (const [body, status, answer] of cases) {
    // Wrong manager passwords in a row make their waiter wait: each comes from a waiter of its own.
    const who = status === 403
      ? await userWithFlags(client, server, admin, `refused${++refusedSeq}`, ['can_access_tables_section'])
      : waiter;
    const res = await remove(who, body);
    assert.equal(res.status, status, `${JSON.stringify(body)}: ${res.text}`);
    assert.deepEqual(res.json(), answer, JSON.stringify(body));
  }
  const bad = await waiter.request('POST', '/delete_saved_product', { body: '{oops', headers: { 'content-type': 'application/json' } });
  assert.deepEqual([bad.status, bad.json()], [400, { error: 'The request body is not valid JSON' }]);

  assert.deepEqual(await cartLines(server, line.table), [{ product_id: line.id, quantity: 3, price: 20 }]);
  assert.equal(await stockOf(server, line.id), 7);
});

test('who may remove: the tables flag for the session, the cancel right for the password', async () => {
  const line = await savedLine(2);
  const body = { product_id: line.id, table_number: line.table, quantity: 2, manager_password: MANAGER_PASSWORD };
  const outsider = await userWithFlags(client, server, admin, 'outsider', ['can_view_reports', 'can_cancel_orders']);
  const denied = await remove(outsider, body);
  assert.deepEqual([denied.status, denied.json()], [403, { error: 'Access denied' }]);
  assert.equal((await cartLines(server, line.table)).length, 1);

  // The signed-in user may authorise with their own password, and may name themself (names match as at sign-in).
  const both = await userWithFlags(client, server, admin, 'headwaiter', ['can_access_tables_section', 'can_cancel_orders']);
  const res = await remove(both, { ...body, manager_password: 'pw-headwaiter', manager_username: 'HeadWaiter' });
  assert.equal(res.status, 200, res.text);
  assert.equal(await stockOf(server, line.id), 10);
});
