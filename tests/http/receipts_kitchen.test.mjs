// The kitchen ticket: the lines the page sends, or else the table's open cart;
// the date and time formats; escaping; and text that is not JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, textById } from '../lib/pos_fixtures.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server);
  await addProduct(server, cat, { name: 'Kofta', price: 40, stock: 100 });
  await addProduct(server, cat, { name: 'Tea', price: 7.5, stock: 100 });
  const gone = await addProduct(server, cat, { name: 'Gone', price: 1, stock: 100 });
  const res = await admin.postJson('/save_cart/7', {
    cart: [{ product_name: 'Kofta', quantity: 2 }, { product_name: 'Gone', quantity: 1 }, { product_name: 'Tea', quantity: 3 }],
  });
  assert.equal(res.status, 200, res.text);
  // A line whose product has since gone (the key would refuse the deletion).
  const conn = await server.db.pool.getConnection();
  try {
    await conn.query('SET FOREIGN_KEY_CHECKS = 0');
    await conn.query('DELETE FROM product WHERE id = ?', [gone]);
  } finally {
    await conn.query('SET FOREIGN_KEY_CHECKS = 1');
    conn.release();
  }
});
after(() => server?.stop());

function ticketLines(html) {
  return [...html.matchAll(/<tr class="ticket-line">([\s\S]*?)<\/tr>/g)].map((m) =>
    [...m[1].matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((c) => c[1].trim()));
}

const ticket = (table, newItems) => admin.get(`/Receipt/print_kitchen/${table}` +
  (newItems === undefined ? '' : `?new_items=${encodeURIComponent(newItems)}`));

test('what the ticket lists: the sent lines, or without them the open cart whose products exist', async () => {
  const cart = [['Kofta', '2'], ['Tea', '3']];
  const cases = [
    ['no new_items', '7', undefined, cart],
    ['empty new_items', '7', '', cart],
    ['a list of new lines', '7', JSON.stringify([{ product_name: 'Tea', quantity: 1, price: 7.5 }]), [['Tea', '1']]],
    ['an empty list: no fall-back to the cart', '7', '[]', []],
    ['an object reaches the page as it is', '7', JSON.stringify({ product_name: 'Soup', quantity: 4 }), [['Soup', '4']]],
    ['a number', '7', '5', [['', '']]],
    ['a table without lines', '8', undefined, []],
    ['a table segment that is not a number', 'T7', undefined, []],
  ];
  for (const [name, table, newItems, lines] of cases) {
    const res = await ticket(table, newItems);
    assert.equal(res.status, 200, name);
    assert.deepEqual(ticketLines(res.text), lines, name);
    assert.equal(textById(res.text, 'ticket-table'), table, name);
    assert.equal(textById(res.text, 'ticket-user'), 'admin', name);
    // The kitchen tells added dishes from the whole order.
    assert.equal(textById(res.text, 'ticket-kind'), newItems ? 'إضافات على الطلب' : 'الطلب كاملاً', name);
  }
});

test('date and time of the ticket: English weekday and month, 12-hour clock', async () => {
  const res = await ticket('7');
  assert.match(textById(res.text, 'ticket-date'),
    /^(Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day, (January|February|March|April|May|June|July|August|September|October|November|December) \d{2}, \d{4}$/);
  assert.match(textById(res.text, 'ticket-time'), /^(0[1-9]|1[0-2]):[0-5]\d (AM|PM)$/);
});

test('sent names and the table segment are escaped', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const res = await admin.get(`/Receipt/print_kitchen/${encodeURIComponent('<b>')}?new_items=${
    encodeURIComponent(JSON.stringify([{ product_name: evil, quantity: '<i>' }]))}`);
  assert.equal(res.status, 200);
  assert.equal(res.text.includes('<img src=x'), false);
  assert.equal(res.text.includes('<b>'), false);
  assert.deepEqual(ticketLines(res.text), [['&lt;img src=x onerror=alert(1)&gt;', '&lt;i&gt;']]);
});

test('new_items that is not JSON, or nested without end: the plain error answer', async () => {
  const deep = '['.repeat(30000) + ']'.repeat(30000); // sent as is: encoded it would not fit a request line
  for (const query of ['not json', '[{"product_name": "Tea"'].map(encodeURIComponent).concat(deep)) {
    const res = await admin.get(`/Receipt/print_kitchen/7?new_items=${query}`);
    assert.equal(res.status, 500);
    assert.equal(res.text, 'Error generating kitchen receipt');
  }
  await server.waitForLine(/^Error printing kitchen receipt: /);
  assert.equal((await ticket('7')).status, 200); // still serving
});
