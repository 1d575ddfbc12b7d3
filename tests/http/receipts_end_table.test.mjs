// Ending a table's checked-out receipt, and the day's checkout history of the
// table receipts still waiting for it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});
after(() => server?.stop());

const statustOf = (code) => server.sql('SELECT statust FROM receipt WHERE order_code = ?', [code]).then(([r]) => r.statust);
const endTable = (c, table, code) => c.request('POST', `/end_table/${table}/${encodeURIComponent(code)}`);
const NOT_FOUND = { error: 'لم يتم العثور على الطاولة أو الإيصال' };

test('no table receipt today: the history is an empty list', async () => {
  await addReceipt(server, { orderCode: 'OLD1', table: 3, createdAt: '2020-01-01 12:00:00' });
  const res = await admin.get('/get_checkout_history');
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), []);
});

test('the history lists today\'s active table receipts only, newest first', async () => {
  const at = (time) => server.sql('SELECT CONCAT(CURDATE(), ?) AS t', [` ${time}`]).then(([r]) => r.t);
  const yesterday = await server.sql('SELECT CONCAT(CURDATE() - INTERVAL 1 DAY, " 23:59:59") AS t').then(([r]) => r.t);
  await addReceipt(server, { orderCode: 'H-EARLY', table: 4, total: 57, createdAt: await at('00:00:00') });
  await addReceipt(server, { orderCode: 'H-LATE', table: 4, total: 12.5, createdAt: await at('00:00:02') });
  await addReceipt(server, { orderCode: 'H-CANCEL', table: 6, total: 3.25, status: 'cancelled', cancelledAmount: 9,
    createdAt: await at('00:00:01') });
  await addReceipt(server, { orderCode: 'H-ENDED', table: 5, statust: 'ended', createdAt: await at('00:00:03') });
  await addReceipt(server, { orderCode: 'H-COUNTER', table: 0, serviceType: 'american', createdAt: await at('00:00:03') });
  await addReceipt(server, { orderCode: 'H-YDAY', table: 7, createdAt: yesterday });

  const res = await admin.get('/get_checkout_history');
  assert.equal(res.status, 200);
  const day = (await at('')).trim();
  assert.deepEqual(res.json(), [
    { order_code: 'H-LATE', table_number: 4, checkout_time: `${day} 00:00:02`, total_amount: 12.5, cashier: 'admin' },
    { order_code: 'H-CANCEL', table_number: 6, checkout_time: `${day} 00:00:01`, total_amount: 3.25, cashier: 'admin' },
    { order_code: 'H-EARLY', table_number: 4, checkout_time: `${day} 00:00:00`, total_amount: 57, cashier: 'admin' },
  ]);
  assert.deepEqual(Object.keys(res.json()[0]), ['order_code', 'table_number', 'checkout_time', 'total_amount', 'cashier']);
  // A whole total stays a floating-point number; the table number is an integer.
  assert.match(res.text, /"order_code":"H-EARLY","table_number":4,"checkout_time":"[^"]+","total_amount":57\.0,/);

  // Ending one takes it off the list.
  assert.equal((await endTable(admin, 4, 'H-LATE')).status, 200);
  assert.deepEqual((await admin.get('/get_checkout_history')).json().map((e) => e.order_code), ['H-CANCEL', 'H-EARLY']);
});

test('end_table: once, then 404 with the message; the console tells both', async () => {
  const { orderCode, id } = await addReceipt(server, { orderCode: 'E-TWICE', table: 8 });
  const first = await endTable(admin, 8, orderCode);
  assert.equal(first.status, 200);
  assert.deepEqual(first.json(), { success: true });
  assert.equal(await statustOf(orderCode), 'ended');
  await server.waitForLine(new RegExp(`^\\[قبل التغيير\\] إيصال: id=${id}, statust=active, order_code=E-TWICE$`));
  await server.waitForLine(new RegExp(`^\\[بعد التغيير\\] إيصال: id=${id}, statust=ended, order_code=E-TWICE$`));
  await server.waitForLine(/^\[تم الحفظ\] /);

  const second = await endTable(admin, 8, orderCode);
  assert.equal(second.status, 404);
  assert.deepEqual(second.json(), NOT_FOUND);
  await server.waitForLine(/^\[لم يتم العثور\] لا يوجد إيصال نشط للطاولة رقم 8 بكود E-TWICE$/);
});

test('end_table matches table number and order code together', async () => {
  await addReceipt(server, { orderCode: 'E-T9', table: 9 });
  await addReceipt(server, { orderCode: 'E-OLD', table: 2, createdAt: '2020-01-01 10:00:00' });
  await addReceipt(server, { orderCode: 'E-COUNTER', table: 0, serviceType: 'american' });
  const cases = [
    ['another table\'s number', 10, 'E-T9', 404, 'active'],
    ['an order code no receipt has', 9, 'E-NONE', 404, undefined],
    ['a receipt checked out long ago', 2, 'E-OLD', 200, 'ended'],
    ['a counter receipt under table 0', 0, 'E-COUNTER', 200, 'ended'],
  ];
  for (const [name, table, code, status, after] of cases) {
    const res = await endTable(admin, table, code);
    assert.equal(res.status, status, name);
    if (status === 404) assert.deepEqual(res.json(), NOT_FOUND, name);
    const [row] = await server.sql('SELECT statust FROM receipt WHERE order_code = ?', [code]);
    assert.equal(row?.statust, after, name);
  }
  assert.equal((await endTable(admin, 9, 'E-T9')).status, 200);
});

test('end_table needs the tables permission; the history does not', async () => {
  await addReceipt(server, { orderCode: 'E-PERM', table: 11 });
  const reporter = await userWithFlags(client, server, admin, 'reporter', ['can_view_reports']);
  const refused = await endTable(reporter, 11, 'E-PERM');
  assert.equal(refused.status, 403);
  assert.deepEqual(refused.json(), { error: 'Access denied' });
  assert.equal(await statustOf('E-PERM'), 'active');
  assert.equal((await reporter.get('/get_checkout_history')).status, 200);
});

test('a checked-out table appears in the history and can be ended', async () => {
  const cat = await seedCatalogue(server);
  await addProduct(server, cat, { name: 'Tea', price: 7.5, stock: 100 });
  assert.equal((await admin.postJson('/save_cart/21', { cart: [{ product_name: 'Tea', quantity: 2 }] })).status, 200);
  const code = (await admin.postJson('/checkout/21', {})).json().redirect_url.split('/').pop();
  const entry = (await admin.get('/get_checkout_history')).json().find((e) => e.order_code === code);
  assert.equal(entry.table_number, 21);
  assert.equal(entry.total_amount, 15);
  assert.equal((await endTable(admin, 21, code)).status, 200);
  assert.equal((await admin.get('/get_checkout_history')).json().some((e) => e.order_code === code), false);
});
