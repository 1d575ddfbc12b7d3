// The table-service page and the read routes its script calls: open carts,
// a table's status and the table counts.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});
after(() => server?.stop());

const decode = (s) => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<')
  .replace(/&gt;/g, '>').replace(/&amp;/g, '&');

function pageState(html) {
  const m = html.match(/id="pos-app" data-state="([^"]*)"/);
  assert.ok(m, 'the page carries its state');
  return JSON.parse(decode(m[1]));
}

const addLine = (table, productId, quantity, price) => server.sql(
  'INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, ?, ?)',
  [table, productId, quantity, price]);

test('table counts come from the table rows and the distinct numbers of the cart lines', async () => {
  const stats = async () => (await admin.get('/get_table_statistics')).json();
  assert.deepEqual(await stats(), { total_tables: 0, occupied_tables: 0, available_tables: 0 });

  const cat = await seedCatalogue(server, 'stats');
  const p = await addProduct(server, cat, { name: 'Stat item' });
  await addLine(1, p, 1, 10);
  assert.deepEqual(await stats(), { total_tables: 0, occupied_tables: 1, available_tables: -1 });

  await addTables(server, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  await addLine(1, p, 2, 10);
  await addLine(4, p, 1, 10);
  await addLine(7, p, 1, 10);
  const res = await admin.get('/get_table_statistics');
  assert.equal(res.text.trimEnd(), '{"total_tables":10,"occupied_tables":3,"available_tables":7}');

  for (const [table, status] of [[1, 'occupied'], [2, 'available'], [4, 'occupied'], [999, 'available']]) {
    const r = await admin.get(`/get_table_status/${table}`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json(), { status }, `table ${table}`);
  }
  await server.sql('DELETE FROM cart_item');
});

test('a table\'s open cart: floats for prices and totals, whole 0 for an empty cart, any number served', async () => {
  const cat = await seedCatalogue(server, 'cart');
  const wrap = await addProduct(server, cat, { name: 'Wrap', price: 12.5 });
  const cake = await addProduct(server, cat, { name: 'كيك', price: 30 });
  await addLine(3, wrap, 2, 12.5);
  await addLine(3, cake, 1, 30);
  await addLine(77, cake, 1, 30); // no table row has 77

  let res = await admin.get('/get_cart_items/3');
  assert.equal(res.status, 200);
  assert.equal(res.text.trimEnd(),
    `{"success":true,"cart":[{"product_id":${wrap},"product_name":"Wrap","quantity":2,"price":12.5,"total":25.0},` +
    `{"product_id":${cake},"product_name":"كيك","quantity":1,"price":30.0,"total":30.0}],"total":55.0,"revision":0}`);

  res = await admin.get('/get_cart_items/5');
  assert.equal(res.text.trimEnd(), '{"success":true,"cart":[],"total":0,"revision":0}');
  assert.equal((await admin.get('/get_cart_items/77')).json().cart.length, 1);
});

test('the page lists sellable products, their categories, the tables and every open cart', async () => {
  const drinks = await seedCatalogue(server, 'drinks');
  const pantry = await seedCatalogue(server, 'pantry');
  await addProduct(server, drinks, { name: 'Lemonade', price: 8 });
  await addProduct(server, drinks, { name: 'Sugar syrup', ingredient: true });
  await addProduct(server, pantry, { name: 'Yeast', ingredient: true });

  const res = await admin.get('/POS/pos');
  assert.equal(res.status, 200);
  assert.match(res.text, /Lemonade/);
  assert.match(res.text, /8\.00/);
  assert.doesNotMatch(res.text, /Sugar syrup|Yeast/, 'ingredients are not sold');
  assert.match(res.text, /Category drinks/);
  assert.doesNotMatch(res.text, /Category pantry/, 'a category of ingredients only is not offered');
  assert.match(res.text, /data-table="10"/);
  assert.match(res.text, /data-table="77"/, 'an open cart under an unknown number still shows');
  assert.match(res.text, /\/static\/js\/pos\.js/);

  const state = pageState(res.text);
  assert.deepEqual(Object.keys(state.tables_cart).sort(), ['3', '77']);
  assert.deepEqual(state.tables_cart['3'].map((l) => Object.keys(l)),
    [['product_id', 'product_name', 'quantity', 'price'], ['product_id', 'product_name', 'quantity', 'price']]);
  assert.equal(state.tables_cart['3'][1].product_name, 'كيك');
});

test('the page and the writes need the table-service flag; the reads do not', async () => {
  const waiter = await userWithFlags(client, server, admin, 'reports-only', ['can_view_reports']);
  const page = await waiter.get('/POS/pos');
  assert.equal(page.status, 403);
  assert.equal(page.text, 'Access denied');
  assert.equal((await waiter.get('/get_cart_items/3')).status, 200);
  assert.equal((await waiter.get('/get_table_status/3')).status, 200);
  assert.equal((await waiter.get('/get_table_statistics')).status, 200);

  // Without a session every route sends the visitor to sign in.
  const stranger = client(server);
  for (const path of ['/POS/pos', '/get_cart_items/3', '/check_stock/1/1']) {
    const res = await stranger.get(path);
    assert.equal(res.status, 302, path);
    assert.match(res.location, /\/login$/, path);
  }
  const post = await stranger.postJson('/save_cart/3', { cart: [] });
  assert.equal(post.status, 302);
});
