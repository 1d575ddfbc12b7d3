// Sign-in and sign-out, the login guard and user administration.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';

const ADMIN_PW = 'admin-test-pass';
const NO_CACHE = {
  'cache-control': 'no-store, no-cache, must-revalidate, max-age=0',
  pragma: 'no-cache',
  expires: '-1',
};
const FLAGS = [
  'can_view_reports', 'can_manage_inventory', 'can_access_tables_section', 'can_manage_users',
  'can_manage_buttons', 'can_manage_products', 'can_manage_products_add_edit', 'can_manage_categories',
  'can_manage_suppliers', 'can_view_purchase_history', 'can_view_purchase_edit', 'can_manage_settings',
  'can_cancel_orders', 'can_apply_discounts', 'can_manage_tables', 'can_view_kitchen_orders',
];

function hasNoCacheHeaders(res) {
  return Object.entries(NO_CACHE).every(([k, v]) => res.headers.get(k) === v);
}

function flashes(html) {
  return [...html.matchAll(/data-category="([^"]*)">([^<]*)</g)].map((m) => [m[1], m[2]]);
}

let server;
before(async () => {
  server = await startServer();
});
after(() => server.stop());

test('the bootstrap made the administrator with exactly seven flags', async () => {
  const rows = await server.sql(
    'SELECT p.* FROM user u JOIN user_permission p ON p.user_id = u.id WHERE u.username = ?', ['admin']);
  assert.equal(rows.length, 1);
  const granted = FLAGS.filter((f) => rows[0][f] === 1);
  assert.deepEqual(granted, [
    'can_view_reports', 'can_manage_inventory', 'can_access_tables_section', 'can_manage_users',
    'can_manage_buttons', 'can_manage_products', 'can_manage_settings',
  ]);
  const [{ password }] = await server.sql('SELECT password FROM user WHERE username = ?', ['admin']);
  assert.ok(!password.includes(ADMIN_PW) && password.length <= 120);
});

test('sign-in refusals flash one message and leave the visitor signed out', async () => {
  const cases = [
    ['admin', 'wrong'],
    ['admin', ''],
    [' admin', ADMIN_PW],
    ['admin ', ADMIN_PW],
    ['nobody', ADMIN_PW],
  ];
  for (const [username, password] of cases) {
    const c = client(server);
    const res = await c.login(username, password);
    assert.equal(res.status, 302, `${username}/${password}`);
    assert.equal(res.location, '/login');
    const page = await c.get('/login');
    assert.deepEqual(flashes(page.text), [['error', 'Username or Password is incorrect']], `${username}/${password}`);
    assert.equal((await c.get('/users')).location, '/login');
  }
});

test('a post without the password field ends on the sign-in page with the error flash', async () => {
  const c = client(server);
  const res = await c.postForm('/login', { username: 'admin' });
  assert.equal(res.location, '/login');
  const [[, message]] = flashes((await c.get('/login')).text);
  assert.match(message, /^حدث خطأ: /);
});

test('sign-in stores the name and flags; sign-out clears them with nocache and Clear-Site-Data', async () => {
  const c = client(server);
  const res = await c.login('admin', ADMIN_PW);
  assert.equal(res.status, 302);
  assert.equal(res.location, '/Qormel/Dashboard/dashboard');
  assert.equal((await c.get('/Qormel/Dashboard/dashboard')).status, 200);

  for (const path of ['/login', '/logout', '/system-error']) {
    const fresh = client(server);
    const r = await fresh.get(path);
    assert.equal(r.headers.get('cache-control'), null, path);
    assert.equal(r.headers.get('pragma'), null, path);
  }

  const out = await c.get('/logout');
  assert.equal(out.status, 302);
  assert.match(out.location, /^\/login\?nocache=\d+\.\d+$/);
  assert.equal(out.headers.get('clear-site-data'), '"cache", "cookie", "storage"');
  assert.equal(out.headers.get('cache-control'), null);
  assert.equal((await c.get('/users')).location, '/login');
  assert.equal((await c.get(out.location)).status, 200);
});

test('the guard adds the three headers to pages, JSON and redirects, never to its own redirects', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);
  const page = await admin.get('/users');
  assert.equal(page.status, 200);
  assert.ok(hasNoCacheHeaders(page));
  const json = await admin.get('/users/edit/admin');
  assert.equal(json.status, 200);
  assert.ok(hasNoCacheHeaders(json));
  assert.equal(json.json().data.permissions.can_manage_users, true);

  // A user whose only flag sends the dashboard on elsewhere gets a guarded redirect.
  await admin.postJson('/users', { username: 'waiter', password: 'w-pass', permissions: { can_manage_users: true } });
  const waiter = client(server);
  await waiter.login('waiter', 'w-pass');
  const landing = await waiter.get('/Qormel/Dashboard/dashboard');
  assert.equal(landing.status, 302);
  assert.equal(landing.location, '/users');
  assert.ok(hasNoCacheHeaders(landing));

  const anonymous = await client(server).get('/users');
  assert.equal(anonymous.status, 302);
  assert.ok(!hasNoCacheHeaders(anonymous));
});

test('user administration: create, refuse, read, edit, delete, and the deleted user is signed out', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);

  const created = await admin.postJson('/users', {
    username: 'cashier', password: 'c-pass', permissions: { can_view_reports: true, can_cancel_orders: false, bogus: 'x' },
  });
  assert.equal(created.status, 200);
  assert.deepEqual(created.json(), { success: true, message: 'تم إضافة المستخدم بنجاح' });

  const refusals = [
    [{ username: 'cashier', password: 'x' }, 400, 'اسم المستخدم موجود بالفعل'],
    [{ username: '', password: 'x' }, 400, 'يجب إدخال اسم المستخدم وكلمة المرور'],
    [{ username: 'someone' }, 400, 'يجب إدخال اسم المستخدم وكلمة المرور'],
  ];
  for (const [body, status, error] of refusals) {
    const res = await admin.postJson('/users', body);
    assert.equal(res.status, status, JSON.stringify(body));
    assert.deepEqual(res.json(), { success: false, error });
  }
  // Flags of the wrong kind are refused, never stored as false.
  for (const [permissions, error] of [[null, "'permissions' must be an object"],
    [['can_view_reports'], "'permissions' must be an object"],
    [{ can_cancel_orders: 'true' }, "'can_cancel_orders' must be true or false"]]) {
    const res = await admin.postJson('/users', { username: 'bad', password: 'x', permissions });
    assert.deepEqual([res.status, res.json()], [400, { success: false, error }], JSON.stringify(permissions));
  }
  assert.deepEqual(await server.sql("SELECT id FROM user WHERE username = 'bad'"), []);

  const read = (await admin.get('/users/edit/cashier')).json();
  assert.deepEqual(Object.keys(read.data.permissions), FLAGS);
  assert.equal(read.data.permissions.can_view_reports, true);
  assert.equal(read.data.permissions.can_cancel_orders, false);

  const cashier = client(server);
  await cashier.login('cashier', 'c-pass');
  const denied = await cashier.get('/users');
  assert.equal(denied.status, 403);
  assert.deepEqual(denied.json(), { success: false, error: 'ليس لديك صلاحية لإدارة المستخدمين' });
  assert.equal((await cashier.delete('/users/delete/admin')).json().error, 'ليس لديك صلاحية لحذف المستخدمين');

  // Only a password: the flags all become false; the old password stops working.
  const edited = await admin.postJson('/users/edit/cashier', { password: 'new-pass' });
  assert.deepEqual(edited.json(), { success: true, message: 'تم تحديث المستخدم بنجاح' });
  const after = (await admin.get('/users/edit/cashier')).json().data.permissions;
  assert.ok(Object.values(after).every((v) => v === false));
  assert.equal((await client(server).login('cashier', 'c-pass')).location, '/login');
  // The flags of a signed-in session are a copy: still granted until the next sign-in.
  assert.equal((await cashier.get('/Qormel/Dashboard/dashboard')).status, 200);

  assert.equal((await admin.get('/users/edit/ghost')).status, 404);
  assert.equal((await admin.request('POST', '/users/edit/ghost', { body: 'not json' })).json().error, 'المستخدم غير موجود');

  const self = await admin.delete('/users/delete/admin');
  assert.equal(self.status, 400);
  assert.equal(self.json().error, 'لا يمكنك حذف حسابك الخاص');
  const selfOtherCase = await admin.delete('/users/delete/ADMIN');
  assert.equal(selfOtherCase.status, 400, 'the same account under another letter case');
  assert.equal((await admin.delete('/users/delete/ghost')).status, 404);

  const removed = await admin.delete('/users/delete/cashier');
  assert.deepEqual(removed.json(), { success: true, message: 'تم حذف المستخدم بنجاح' });
  assert.deepEqual(await server.sql("SELECT id FROM user WHERE username = 'cashier'"), []);

  // The deleted user's next request clears the session and goes to sign-in; the next one too.
  const bounced = await cashier.get('/Qormel/Dashboard/dashboard');
  assert.equal(bounced.status, 302);
  assert.equal(bounced.location, '/login');
  assert.match(bounced.headers.get('set-cookie') || '', /session=;/);
  assert.equal((await cashier.get('/Qormel/Dashboard/dashboard')).location, '/login');
});

test('a user who still has receipts cannot be deleted and keeps his flags', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);
  await admin.postJson('/users', { username: 'seller', password: 's', permissions: { can_view_reports: true } });
  const [{ id }] = await server.sql("SELECT id FROM user WHERE username = 'seller'");
  await server.sql(
    "INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount, created_at, statust, service_type) VALUES ('ZV999999', 1, ?, 10, 0, 11.4, 'completed', 0, NOW(), 'active', 'table')",
    [id]);
  const res = await admin.delete('/users/delete/seller');
  assert.equal(res.status, 500);
  assert.equal(res.json().success, false);
  const [{ n }] = await server.sql('SELECT COUNT(*) AS n FROM user_permission WHERE user_id = ?', [id]);
  assert.equal(n, 1);
});

test('a guarded view that fails prints one line and redirects to the error page', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);
  await server.sql('RENAME TABLE user_permission TO user_permission_away');
  try {
    const res = await admin.get('/users');
    assert.equal(res.status, 302);
    assert.equal(
      res.location,
      '/system-error?message=' + encodeURIComponent('حدث خطأ في النظام. يرجى المحاولة مرة أخرى.'));
    assert.ok(!hasNoCacheHeaders(res));
    await server.waitForLine(/^Error in login_required: /, 5000);
    const page = await admin.get(res.location);
    assert.equal(page.status, 200);
    assert.ok(page.text.includes('حدث خطأ في النظام. يرجى المحاولة مرة أخرى.'));
  } finally {
    await server.sql('RENAME TABLE user_permission_away TO user_permission');
  }
});

test('a name that differs from a taken one only by trailing blanks: its own user, or 400 where the column pads', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);
  const users = async () => (await server.sql("SELECT CONCAT('[', username, ']') AS u FROM user WHERE username LIKE 'admin%' ORDER BY id")).map((r) => r.u);
  const permissionRows = async () => (await server.sql('SELECT COUNT(*) AS n FROM user_permission'))[0].n;

  // A database made before user names stopped padding: its unique key takes "admin " for "admin".
  await server.sql('ALTER TABLE user MODIFY username VARCHAR(80) NOT NULL COLLATE utf8mb4_unicode_ci');
  const rows = await permissionRows();
  const padded = await admin.postJson('/users', { username: 'admin ', password: 'x' });
  assert.equal(padded.status, 400);
  assert.deepEqual(padded.json(), { success: false, error: 'اسم المستخدم موجود بالفعل' });
  assert.deepEqual(await users(), ['[admin]']);
  assert.equal(await permissionRows(), rows, 'nothing written');

  // A new database compares names without padding, as sign-in does.
  await server.sql('ALTER TABLE user MODIFY username VARCHAR(80) NOT NULL COLLATE utf8mb4_unicode_nopad_ci');
  const own = await admin.postJson('/users', { username: 'admin ', password: 'blank-pass' });
  assert.deepEqual(own.json(), { success: true, message: 'تم إضافة المستخدم بنجاح' });
  assert.deepEqual(await users(), ['[admin]', '[admin ]']);
  const taken = await admin.postJson('/users', { username: 'admin ', password: 'x' });
  assert.deepEqual([taken.status, taken.json().error], [400, 'اسم المستخدم موجود بالفعل']);
});

test('saving one\'s own flags takes effect in one\'s own session at once; another user\'s session keeps its copy', async () => {
  const admin = client(server);
  await admin.login('admin', ADMIN_PW);
  await admin.postJson('/users', { username: 'keeper', password: 'k-pass', permissions: { can_manage_users: true } });
  await admin.postJson('/users', { username: 'clerk', password: 'c-pass', permissions: { can_manage_inventory: true } });
  const keeper = client(server);
  await keeper.login('keeper', 'k-pass');
  const clerk = client(server);
  await clerk.login('clerk', 'c-pass');
  assert.equal((await keeper.get('/inventory/count')).status, 403);

  // Granting oneself a flag: the very next request has it, and the answer carries the new flags.
  const granted = await keeper.postJson('/users/edit/keeper',
    { permissions: { can_manage_users: true, can_manage_inventory: true } });
  assert.equal(granted.status, 200);
  assert.equal(granted.json().message, 'تم تحديث المستخدم بنجاح');
  assert.equal(granted.json().own_permissions.can_manage_inventory, true);
  assert.equal((await keeper.get('/inventory/count')).status, 200);
  assert.match((await keeper.get('/users')).text, /href="\/inventory\/count"/, 'the menu shows the new flag');

  // Editing someone else changes neither session: theirs keeps its copy until the next sign-in.
  const other = await keeper.postJson('/users/edit/clerk', { permissions: {} });
  assert.deepEqual(other.json(), { success: true, message: 'تم تحديث المستخدم بنجاح' });
  assert.equal((await keeper.get('/inventory/count')).status, 200);
  assert.equal((await clerk.get('/inventory/count')).status, 200);

  // Taking away one's own user administration holds at once too.
  await keeper.postJson('/users/edit/keeper', { permissions: { can_manage_inventory: true } });
  assert.equal((await keeper.get('/users')).status, 403);
  assert.equal((await keeper.get('/inventory/count')).status, 200);
});
