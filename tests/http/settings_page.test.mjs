// The settings page: dining tables and discounts by form, deleting tables,
// editing, deleting and listing discounts, and who may write them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import mysql from 'mysql2/promise';
import { startServer, client, testDbSettings } from '../lib/harness.mjs';
import { addReceipt, addTables, flashesOf, seedCatalogue, addProduct, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;

const RANGE_ERROR = 'حدث خطأ أثناء إضافة الطاولات: ';
const NOT_A_TABLE = 'رقم الطاولة يجب أن يكون عدداً صحيحاً من 1 إلى 999999999';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});
after(() => server?.stop());

async function tableNumbers() {
  return (await server.sql('SELECT number FROM `table` ORDER BY id')).map((r) => r.number);
}

async function resetTables(numbers = []) {
  await server.sql('DELETE FROM cart_item');
  await server.sql('DELETE FROM `table`');
  await addTables(server, numbers);
}

function addTable(c, input) {
  return c.postForm('/settings', { add_table: '1', table_number: input });
}

test('a range adds the numbers that no table has yet and reports how many', async () => {
  await resetTables([4, 5]);
  const res = await addTable(admin, '3-7');
  assert.equal(res.status, 200);
  assert.deepEqual(flashesOf(res.text), [['success', 'تمت إضافة 3 طاولة بنجاح']]);
  assert.deepEqual((await tableNumbers()).sort(), ['3', '4', '5', '6', '7']);
});

test('table inputs: ranges, single numbers and malformed ranges', async () => {
  const cases = [
    // [input, existing, flashes, numbers afterwards]
    [' 3 - 5 ', [], [['success', 'تمت إضافة 3 طاولة بنجاح']], ['3', '4', '5']],
    ['5-5', [], [['success', 'تمت إضافة 1 طاولة بنجاح']], ['5']],
    ['7-3', [], [['success', 'تمت إضافة 0 طاولة بنجاح']], []],
    ['01-03', [], [['success', 'تمت إضافة 3 طاولة بنجاح']], ['1', '2', '3']],
    ['١-٣', [], [['success', 'تمت إضافة 3 طاولة بنجاح']], ['1', '2', '3']],
    ['1_0-1_1', [], [['success', 'تمت إضافة 2 طاولة بنجاح']], ['10', '11']],
    // A single number is read as the tables page opens it: digits of any script, no leading zeros.
    ['٣٣', [], [['success', 'تمت إضافة الطاولة بنجاح']], ['33']],
    [' ۱۲ ', [], [['success', 'تمت إضافة الطاولة بنجاح']], ['12']],
    ['01', ['1'], [['warning', 'رقم الطاولة موجود بالفعل']], ['1']],
    ['999999999', [], [['success', 'تمت إضافة الطاولة بنجاح']], ['999999999']],
    // What that page could not open is refused, naming the field.
    ...[' A12 ', 'abc', '   ', '0', '9999999999', '2.5', '+'].map((input) => [input, [], [['error', NOT_A_TABLE]], []]),
    ['7', ['7'], [['warning', 'رقم الطاولة موجود بالفعل']], ['7']],
    ['', ['7'], [], ['7']],
  ];
  for (const [input, existing, flashes, numbers] of cases) {
    await resetTables(existing);
    const res = await addTable(admin, input);
    assert.equal(res.status, 200, input);
    assert.deepEqual(flashesOf(res.text), flashes, `flashes of ${JSON.stringify(input)}`);
    assert.deepEqual((await tableNumbers()).sort(), [...numbers].sort(), `tables after ${JSON.stringify(input)}`);
  }
});

test('a malformed or oversized range adds nothing and names the problem', async () => {
  for (const input of ['-5', '1-2-3', 'a-3', '3-', '2.5-4', '+-3', '1-1001', '1-99999999999999999999']) {
    await resetTables(['2']);
    const res = await addTable(admin, input);
    assert.equal(res.status, 200, input);
    const flashes = flashesOf(res.text);
    assert.equal(flashes.length, 1, input);
    assert.equal(flashes[0][0], 'error', input);
    assert.ok(flashes[0][1].startsWith(RANGE_ERROR) && flashes[0][1].length > RANGE_ERROR.length, flashes[0][1]);
    assert.doesNotMatch(flashes[0][1], /[A-Za-z]/, 'the reason is in Arabic');
    assert.deepEqual(await tableNumbers(), ['2'], input);
  }
  assert.deepEqual(flashesOf((await addTable(admin, '-3')).text), [['error', RANGE_ERROR + NOT_A_TABLE]]);
  assert.deepEqual(flashesOf((await addTable(admin, '0-2')).text), [['error', RANGE_ERROR + NOT_A_TABLE]]);
  const tooMany = flashesOf((await addTable(admin, '1-1001')).text)[0][1];
  assert.match(tooMany, /1000/);
});

test('a range that ends beyond the numbers the tables page opens adds none of its tables', async () => {
  await resetTables([]);
  const res = await addTable(admin, '9999999998-10000000000');
  assert.equal(flashesOf(res.text)[0][0], 'error');
  assert.deepEqual(await tableNumbers(), []);
});

test('a single table number longer than its column is refused, naming the field; nothing stored', async () => {
  await resetTables([]);
  const res = await addTable(admin, 'X'.repeat(11));
  assert.equal(res.status, 200);
  assert.deepEqual(flashesOf(res.text), [['error', 'رقم الطاولة أطول من المسموح: 10 حرفاً على الأكثر']]);
  assert.deepEqual(await tableNumbers(), []);
});

test('discount form: percentages, names and the active box', async () => {
  const NOT_A_NUMBER = 'The discount percentage must be a number, such as 12 or 12.5.';
  const cases = [
    // [fields, flash, stored {name, percentage, active} or null]
    [{ discount_name: 'Zero', discount_percentage: '0', discount_active: 'on' },
      ['success', 'The discount has been added successfully'], { percentage: 0, active: 1 }],
    [{ discount_name: 'Full', discount_percentage: '100' },
      ['success', 'The discount has been added successfully'], { percentage: 100, active: 0 }],
    [{ discount_name: 'Half', discount_percentage: ' 12.5 ', discount_active: '' },
      ['success', 'The discount has been added successfully'], { percentage: 12.5, active: 1 }],
    [{ discount_name: 'Arabic', discount_percentage: '١٥' },
      ['success', 'The discount has been added successfully'], { percentage: 15, active: 0 }],
    [{ discount_name: 'Over', discount_percentage: '100.01' }, ['error', 'The discount rate must be between 0 and 100.'], null],
    [{ discount_name: 'Neg', discount_percentage: '-1' }, ['error', 'The discount rate must be between 0 and 100.'], null],
    [{ discount_name: 'Inf', discount_percentage: 'inf' }, ['error', 'The discount rate must be between 0 and 100.'], null],
    [{ discount_name: 'NaN', discount_percentage: 'NaN' }, ['error', 'The discount rate must be between 0 and 100.'], null],
    // Fractions are taken, so the refusal of what is no number does not ask for a whole one.
    [{ discount_name: 'Abc', discount_percentage: 'abc' }, ['error', NOT_A_NUMBER], null],
    [{ discount_name: 'Comma', discount_percentage: '12,5' }, ['error', NOT_A_NUMBER], null],
    [{ discount_name: 'Full', discount_percentage: '5' }, ['error', 'There is already an opponent with the same name.'], null],
    [{ discount_name: '', discount_percentage: '5' }, null, null],
    [{ discount_name: 'Empty', discount_percentage: '' }, null, null],
  ];
  await server.sql('DELETE FROM discount');
  for (const [fields, flash, stored] of cases) {
    const before = (await server.sql('SELECT COUNT(*) AS n FROM discount'))[0].n;
    const res = await admin.postForm('/settings', { add_discount: '1', ...fields });
    assert.equal(res.status, 200);
    assert.deepEqual(flashesOf(res.text), flash ? [flash] : [], JSON.stringify(fields));
    const after = (await server.sql('SELECT COUNT(*) AS n FROM discount'))[0].n;
    if (stored) {
      const [row] = await server.sql('SELECT percentage, active FROM discount WHERE name = ?', [fields.discount_name]);
      assert.deepEqual({ percentage: row.percentage, active: row.active }, stored, fields.discount_name);
    } else {
      assert.equal(after, before, JSON.stringify(fields));
    }
  }
  // The page lists active and inactive discounts alike.
  const page = await admin.get('/settings');
  for (const name of ['Zero', 'Full', 'Half', 'Arabic']) assert.match(page.text, new RegExp(`data-name="${name}"`));
});

test('a form with both add_table and add_discount handles only the tables', async () => {
  await resetTables([]);
  await server.sql('DELETE FROM discount');
  const res = await admin.postForm('/settings', {
    add_table: '1', table_number: '9', add_discount: '1', discount_name: 'Both', discount_percentage: '5',
  });
  assert.deepEqual(flashesOf(res.text), [['success', 'تمت إضافة الطاولة بنجاح']]);
  assert.deepEqual(await tableNumbers(), ['9']);
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM discount'))[0].n, 0);
});

test('delete_table: unknown, occupied by number value, and with only receipts', async () => {
  await resetTables(['05', '8']);
  const [t05, t8] = await server.sql('SELECT id FROM `table` ORDER BY id');
  const cat = await seedCatalogue(server, 'del');
  const product = await addProduct(server, cat, { name: 'Tea', stock: 10 });
  await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (5, ?, 1, 10)', [product]);
  await addReceipt(server, { table: 8 });

  const unknown = await admin.delete('/settings/table/delete/999999');
  assert.equal(unknown.status, 404);
  assert.deepEqual(unknown.json(), { success: false, error: 'Table not found' });

  const occupied = await admin.delete(`/settings/table/delete/${t05.id}`);
  assert.equal(occupied.status, 400);
  assert.deepEqual(occupied.json(), { success: false, error: 'Cannot delete an occupied table' });

  const ok = await admin.delete(`/settings/table/delete/${t8.id}`);
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json(), { success: true });
  assert.deepEqual(await tableNumbers(), ['05']);
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = 8'))[0].n, 1);
});

test('delete_table waits for the cart lock, so a save in progress is seen', async () => {
  await resetTables(['6']);
  const [t6] = await server.sql('SELECT id FROM `table`');
  const cat = await seedCatalogue(server, 'lock');
  const product = await addProduct(server, cat, { name: 'Juice', stock: 10 });
  // Stand in for a save of table 6 that holds the cart lock and has not committed yet.
  const saver = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  try {
    const [[got]] = await saver.query("SELECT GET_LOCK(MD5(CONCAT(DATABASE(), ':', 'cart:6')), 5) AS g");
    assert.equal(got.g, 1);
    const pending = admin.delete(`/settings/table/delete/${t6.id}`);
    await sleep(300);
    await saver.query('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (6, ?, 1, 10)', [product]);
    await saver.query("SELECT RELEASE_LOCK(MD5(CONCAT(DATABASE(), ':', 'cart:6')))");
    const res = await pending;
    assert.equal(res.status, 400);
    assert.equal(res.json().error, 'Cannot delete an occupied table');
    assert.deepEqual(await tableNumbers(), ['6']);
  } finally {
    await saver.end();
  }
});

async function discountRow(id) {
  const [row] = await server.sql('SELECT name, percentage, active FROM discount WHERE id = ?', [id]);
  return row;
}

async function newDiscount(name, percentage = 10, active = 1) {
  const res = await server.sql('INSERT INTO discount (name, percentage, active, created_at) VALUES (?, ?, ?, NOW())',
    [name, percentage, active]);
  return res.insertId;
}

test('edit_discount: refusals, conversions and what is stored', async () => {
  await server.sql('DELETE FROM discount');
  const other = await newDiscount('Other');
  const id = await newDiscount('Mine', 10, 1);
  const cases = [
    // [body, status, answer, stored afterwards]
    [{ name: 'Other', percentage: 5 }, 400, { error: 'Discount with this name already exists' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{}, 400, { error: 'No data provided' }, { name: 'Mine', percentage: 10, active: 1 }],
    [[], 400, { error: 'No data provided' }, { name: 'Mine', percentage: 10, active: 1 }],
    [null, 400, { error: 'No data provided' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{ percentage: '100.5' }, 400, { error: 'Percentage must be between 0 and 100' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{ percentage: -1 }, 400, { error: 'Percentage must be between 0 and 100' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{ percentage: 'nan' }, 400, { error: 'Percentage must be between 0 and 100' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{ percentage: 'abc' }, 400, { error: 'Percentage must be a number' }, { name: 'Mine', percentage: 10, active: 1 }],
    [{ name: 'Mine', percentage: '12.5' }, 200, { success: true }, { name: 'Mine', percentage: 12.5, active: 1 }],
    [{ percentage: 12.5, active: 'false' }, 200, { success: true }, { name: 'Mine', percentage: 12.5, active: 1 }],
    [{ percentage: true, active: 0 }, 400, { error: 'Percentage must be a number' }, { name: 'Mine', percentage: 12.5, active: 1 }],
    [{ percentage: 0, active: true, name: 'Renamed' }, 200, { success: true }, { name: 'Renamed', percentage: 0, active: 1 }],
    [{ percentage: 100 }, 200, { success: true }, { name: 'Renamed', percentage: 100, active: 1 }],
    [{ unrelated: 1 }, 200, { success: true }, { name: 'Renamed', percentage: 100, active: 1 }],
  ];
  for (const [body, status, answer, stored] of cases) {
    const res = await admin.postJson(`/settings/discount/edit/${id}`, body);
    assert.equal(res.status, status, JSON.stringify(body));
    assert.deepEqual(res.json(), answer, JSON.stringify(body));
    assert.deepEqual(await discountRow(id), stored, JSON.stringify(body));
  }
  const tooLong = await admin.postJson(`/settings/discount/edit/${id}`, { name: 'N'.repeat(51) });
  assert.deepEqual([tooLong.status, tooLong.json()], [400, { error: 'name is too long: at most 50 characters' }]);
  assert.equal((await discountRow(id)).name, 'Renamed');
  assert.equal((await discountRow(other)).name, 'Other');
});

test('editing or deleting a discount that does not exist ends on the error page', async () => {
  for (const res of [
    await admin.postJson('/settings/discount/edit/987654', { name: 'X' }),
    await admin.delete('/settings/discount/delete/987654'),
  ]) {
    assert.equal(res.status, 302);
    assert.match(res.location, /^\/system-error/);
  }
});

test('get_discounts lists the active ones as floats; delete removes one', async () => {
  await server.sql('DELETE FROM discount');
  assert.equal((await admin.get('/api/discounts')).text.trim(), '[]');
  const a = await newDiscount('Ten', 10, 1);
  await newDiscount('Off', 20, 0);
  const list = await admin.get('/api/discounts');
  assert.equal(list.status, 200);
  assert.equal(list.text.trim(), `[{"id":${a},"name":"Ten","percentage":10.0}]`);
  const del = await admin.delete(`/settings/discount/delete/${a}`);
  assert.deepEqual([del.status, del.json()], [200, { success: true }]);
  assert.equal((await admin.get('/api/discounts')).text.trim(), '[]');
});

test('writes need their flag; pages and lists stay open', async () => {
  await resetTables(['1']);
  await server.sql('DELETE FROM discount');
  const [t1] = await server.sql('SELECT id FROM `table`');
  const d = await newDiscount('Guarded');
  const nobody = await userWithFlags(client, server, admin, 'nobody', ['can_view_reports']);
  const waiter = await userWithFlags(client, server, admin, 'tables_only', ['can_manage_tables']);

  const refused = [
    [await addTable(nobody, '2'), 403, 'Access denied'],
    [await nobody.postForm('/settings', { add_discount: '1', discount_name: 'N', discount_percentage: '5' }), 403, 'Access denied'],
    [await waiter.postForm('/settings', { add_discount: '1', discount_name: 'N', discount_percentage: '5' }), 403, 'Access denied'],
    [await nobody.delete(`/settings/table/delete/${t1.id}`), 403, { success: false, error: 'Access denied' }],
    [await waiter.postJson(`/settings/discount/edit/${d}`, { name: 'N' }), 403, { error: 'Access denied' }],
    [await waiter.delete(`/settings/discount/delete/${d}`), 403, { error: 'Access denied' }],
  ];
  for (const [res, status, body] of refused) {
    assert.equal(res.status, status);
    if (typeof body === 'string') assert.equal(res.text, body);
    else assert.deepEqual(res.json(), body);
  }
  assert.deepEqual(await tableNumbers(), ['1']);
  assert.deepEqual((await server.sql('SELECT name FROM discount')).map((r) => r.name), ['Guarded']);

  // The tables flag alone is enough for tables.
  assert.deepEqual(flashesOf((await addTable(waiter, '2')).text), [['success', 'تمت إضافة الطاولة بنجاح']]);
  assert.equal((await waiter.delete(`/settings/table/delete/${t1.id}`)).status, 200);

  for (const c of [nobody, waiter]) {
    assert.equal((await c.get('/settings')).status, 200);
    assert.equal((await c.get('/api/discounts')).status, 200);
  }
});

test('the dashboard sends a user whose first flag is can_manage_settings to the settings page', async () => {
  const manager = await userWithFlags(client, server, admin, 'settings_manager', ['can_manage_settings']);
  const res = await manager.get('/Qormel/Dashboard/dashboard');
  assert.equal(res.status, 302);
  assert.equal(res.location, '/settings');
});

test('a session without permissions gets four false flags once; the console shows no cookie', async () => {
  await admin.postJson('/users', { username: 'noflags', password: 'pw-noflags', permissions: {} });
  await server.sql('DELETE up FROM user_permission up JOIN `user` u ON u.id = up.user_id WHERE u.username = ?', ['noflags']);
  const c = await signedIn(client, server, 'noflags', 'pw-noflags');
  const warning = 'Warning: No permissions found in session. Adding default permissions.';
  const from = server.output().length;
  assert.equal((await c.get('/settings')).status, 200);
  assert.equal((await c.get('/settings')).status, 200);
  await server.waitForLine(/^Session permissions: /);
  const lines = server.output().slice(from);
  assert.equal(lines.filter((l) => l === warning).length, 1);
  const perms = lines.filter((l) => l.startsWith('Session permissions: '));
  assert.equal(perms.at(-1), 'Session permissions: {"can_view_reports":false,"can_manage_inventory":false,"can_access_tables_section":false,"can_manage_users":false}');
  const contents = lines.find((l) => l.startsWith('Session contents: '));
  assert.match(contents, /"username":"noflags"/);
  for (const value of Object.values(c.cookies())) assert.ok(!contents.includes(value));
});
