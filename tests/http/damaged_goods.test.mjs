// Damaged goods: the page and the write-off, which never takes stock below zero.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addRecipeLine, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let clerk; // signed in, without can_manage_inventory
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  clerk = await userWithFlags(client, server, admin, 'clerk', ['can_access_tables_section']);
  cat = await seedCatalogue(server, 'damaged');
});
after(() => server?.stop());

const writeOff = (c, body) => c.postJson('/damaged_products/add', body);
const rowsStored = async () => (await server.sql('SELECT COUNT(*) AS n FROM damaged_product'))[0].n;

test('a write-off takes the product\'s own stock, up to all of it', async () => {
  const flour = await addProduct(server, cat, { name: 'Flour', stock: 5, ingredient: true });
  const cake = await addProduct(server, cat, { name: 'Cake', type: 'kit', stock: 2 });
  await addRecipeLine(server, cake, flour, 1);

  const cases = [
    // [product, quantity, answer, stock after]
    [flour, 5.5, { success: false, error: 'The requested quantity is greater than the available stock' }, 5],
    [flour, 0, { success: true }, 5],
    [flour, -1, { success: false, error: 'Invalid quantity' }, 5],
    [flour, 5, { success: true }, 0],
    [cake, 1, { success: true }, 1], // the recipe is not applied: flour stays
    [999999, 1, { success: false, error: 'Product not found' }, null],
  ];
  for (const [id, quantity, answer, stockAfter] of cases) {
    const before = await rowsStored();
    const res = await writeOff(admin, { product_id: id, quantity, reason: 'broken' });
    assert.deepEqual([res.status, res.json()], [200, answer], `${id} × ${quantity}`);
    assert.equal(await rowsStored(), before + (answer.success ? 1 : 0));
    if (stockAfter !== null) assert.equal(await stockOf(server, id), stockAfter);
  }
  assert.equal(await stockOf(server, flour), 0);
  const [row] = await server.sql(
    'SELECT d.quantity, d.reason, u.username FROM damaged_product d JOIN `user` u ON u.id = d.user_id WHERE d.product_id = ?',
    [cake]);
  assert.deepEqual(row, { quantity: 1, reason: 'broken', username: 'admin' });
});

test('a write-off takes quantities on the stock\'s six decimals: the whole stock shown, never a millionth more', async () => {
  const cases = [
    // [stock, quantity, answer, stored quantity, stock after]
    [0.0005, 0.0005, { success: true }, 0.0005, 0],
    [12.000001, 12.000001, { success: true }, 12.000001, 0],
    [4119.7505, 4119.7505, { success: true }, 4119.7505, 0],
    [12.000001, 12, { success: true }, 12, 0.000001],
    [4119.7505, 1.00000049, { success: true }, 1, 4118.7505], // finer than the stock keeps: rounded
    [0.0005, 0.000501, { success: false, error: 'The requested quantity is greater than the available stock' }, null, 0.0005],
    [4119.7505, 4119.750501, { success: false, error: 'The requested quantity is greater than the available stock' }, null, 4119.7505],
  ];
  const seen = [];
  for (const [i, [stock, quantity]] of cases.entries()) {
    const id = await addProduct(server, cat, { name: `Fine ${i}`, stock, ingredient: true });
    const res = await writeOff(admin, { product_id: id, quantity, reason: 'spilt' });
    const rows = await server.sql('SELECT quantity FROM damaged_product WHERE product_id = ?', [id]);
    seen.push([stock, quantity, res.json(), rows.length ? rows[0].quantity : null, await stockOf(server, id)]);
  }
  assert.deepEqual(seen, cases);
});

test('a write-off whose body lacks a member or holds one of the wrong kind is refused and stores nothing', async () => {
  const oil = await addProduct(server, cat, { name: 'Oil', stock: 4 });
  const before = await rowsStored();
  for (const [body, error] of [[{ product_id: oil, quantity: 1 }, "'reason' is missing"],
    [{ product_id: oil, quantity: 1, reason: null }, "'reason' must be a text"],
    [{ product_id: oil, quantity: '1', reason: 'x' }, "'quantity' must be a number"]]) {
    const res = await writeOff(admin, body);
    assert.deepEqual([res.status, res.json()], [400, { success: false, error }], JSON.stringify(body));
  }
  assert.equal(await rowsStored(), before);
  assert.equal(await stockOf(server, oil), 4);
});

test('two write-offs at once never take more than the stock', async () => {
  const eggs = await addProduct(server, cat, { name: 'Eggs', stock: 5 });
  const answers = await Promise.all([1, 2].map(() => writeOff(admin, { product_id: eggs, quantity: 3, reason: 'dropped' })));
  const outcomes = answers.map((r) => r.json());
  assert.equal(outcomes.filter((o) => o.success === true).length, 1);
  assert.deepEqual(outcomes.find((o) => o.success !== true),
    { success: false, error: 'The requested quantity is greater than the available stock' });
  assert.equal(await stockOf(server, eggs), 2);
});

test('the page lists every product and the write-offs newest first; both routes need the flag', async () => {
  const named = await addProduct(server, cat, { name: '<img src=x>', stock: 3 });
  await writeOff(admin, { product_id: named, quantity: 1, reason: 'older' });
  await server.sql("UPDATE damaged_product SET created_at = '2020-01-01 00:00:00' WHERE reason = 'older'");
  await writeOff(admin, { product_id: named, quantity: 1, reason: 'newer <script>' });
  const page = await admin.get('/damaged_products');
  assert.equal(page.status, 200);
  assert.doesNotMatch(page.text, /<img src=x>|<script>/);
  assert.match(page.text, /&lt;img src=x&gt;/);
  assert.ok(page.text.indexOf('newer &lt;script&gt;') < page.text.indexOf('older'));
  const products = (await server.sql('SELECT COUNT(*) AS n FROM product'))[0].n;
  assert.equal((page.text.match(/<option value="\d+"/g) || []).length, products);

  const deniedPage = await clerk.get('/damaged_products');
  assert.deepEqual([deniedPage.status, deniedPage.text], [403, 'Access denied']);
  const before = await rowsStored();
  const denied = await writeOff(clerk, { product_id: named, quantity: 1, reason: 'x' });
  assert.deepEqual([denied.status, denied.json()], [403, { success: false, error: 'Access denied' }]);
  assert.equal(await rowsStored(), before);
});
