// The e-mail contacts: the hyphenated route with its short form and the
// underscored routes with the full form, on one address book.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, client } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});
after(() => server?.stop());

const emails = async () => (await server.sql('SELECT email FROM email_contact ORDER BY id')).map((r) => r.email);

test('no contacts: both lists are empty and the page still renders', async () => {
  assert.deepEqual((await admin.get('/api/email-contacts')).json(), []);
  assert.deepEqual((await admin.get('/api/email_contacts')).json(), []);
  const page = await admin.get('/settings');
  assert.equal(page.status, 200);
  assert.doesNotMatch(page.text, /data-contact-id=/);
});

test('a contact added on either road is listed by both, each in its own form', async () => {
  const a = await admin.postJson('/api/email-contacts', { name: 'Sara', email: 'sara@example.com' });
  assert.equal(a.status, 200);
  const shortForm = a.json();
  assert.deepEqual(Object.keys(shortForm), ['success', 'contact']);
  assert.equal(shortForm.success, true);
  assert.deepEqual(Object.keys(shortForm.contact), ['id', 'name', 'email', 'is_active']);
  assert.deepEqual({ ...shortForm.contact, id: 0 }, { id: 0, name: 'Sara', email: 'sara@example.com', is_active: true });

  const b = await admin.postJson('/api/email_contacts', { name: 'محمد', email: 'mo@example.com' });
  assert.equal(b.status, 200);
  const full = b.json().contact;
  assert.deepEqual(Object.keys(full), ['id', 'name', 'email', 'created_at']);
  assert.equal(full.name, 'محمد');
  assert.match(full.created_at, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  // Stored in UTC.
  const [{ utc }] = await server.sql("SELECT DATE_FORMAT(UTC_TIMESTAMP(), '%Y-%m-%d %H') AS utc");
  assert.equal(full.created_at.slice(0, 13), utc);

  const hyphen = (await admin.get('/api/email-contacts')).json();
  assert.deepEqual(hyphen.map((c) => [c.name, c.email, c.is_active, 'created_at' in c]),
    [['Sara', 'sara@example.com', true, false], ['محمد', 'mo@example.com', true, false]]);
  const underscore = (await admin.get('/api/email_contacts')).json();
  assert.deepEqual(underscore.map((c) => [c.name, c.email, 'is_active' in c, typeof c.created_at]),
    [['Sara', 'sara@example.com', false, 'string'], ['محمد', 'mo@example.com', false, 'string']]);

  // The settings page shows them, names as text.
  const page = await admin.get('/settings');
  assert.match(page.text, /محمد/);
  assert.match(page.text, /sara@example\.com/);
});

test('a duplicate address is refused on both roads; empty texts are kept, null is refused', async () => {
  const before = await emails();
  const hyphen = await admin.postJson('/api/email-contacts', { name: 'Again', email: 'sara@example.com' });
  assert.equal(hyphen.status, 400);
  assert.equal(hyphen.json().success, false);
  assert.equal(hyphen.json().error, 'A contact with this email address already exists');
  const underscore = await admin.postJson('/api/email_contacts', { name: 'Again', email: 'sara@example.com' });
  assert.equal(underscore.status, 400);
  assert.deepEqual(Object.keys(underscore.json()), ['error']);
  assert.equal(underscore.json().error, 'A contact with this email address already exists');
  assert.deepEqual(await emails(), before);

  const empty = await admin.postJson('/api/email_contacts', { name: '', email: '' });
  assert.equal(empty.status, 200);
  assert.equal(empty.json().contact.email, '');
  const nulls = [
    await admin.postJson('/api/email-contacts', { name: null, email: 'n1@example.com' }),
    await admin.postJson('/api/email_contacts', { name: 'N', email: null }),
  ];
  assert.deepEqual(nulls.map((res) => [res.status, res.json().error]),
    [[400, 'name must not be null'], [400, 'email must not be null']]);
  assert.ok(!(await emails()).includes('n1@example.com'));
});

test('an address holding a line break is refused on both roads before it is stored', async () => {
  const before = await emails();
  for (const email of ['x@example.com\r\nBcc: y@evil.test', 'x@example.com\n', 'x@example.com\r']) {
    for (const route of ['/api/email-contacts', '/api/email_contacts']) {
      const res = await admin.postJson(route, { name: 'Injected', email });
      assert.equal(res.status, 400, `${route} ${JSON.stringify(email)}`);
      assert.match(res.json().error, /line breaks/);
    }
  }
  assert.deepEqual(await emails(), before);
});

test('missing keys: both roads refuse with 400 naming the key', async () => {
  const noEmail = await admin.postJson('/api/email_contacts', { name: 'X' });
  assert.equal(noEmail.status, 400);
  assert.match(noEmail.json().error, /email/);
  const none = await admin.postJson('/api/email_contacts', {});
  assert.equal(none.status, 400);
  assert.match(none.json().error, /name/);
  const notJson = await admin.request('POST', '/api/email_contacts', { body: 'x', headers: { 'content-type': 'text/plain' } });
  assert.equal(notJson.status, 400);

  const hyphen = await admin.postJson('/api/email-contacts', { name: 'X' });
  assert.deepEqual([hyphen.status, hyphen.json()], [400, { success: false, error: "'email' is missing" }]);
});

test('deleting: 404 on the hyphenated road, 400 on the underscored one, gone from both lists', async () => {
  const id = (await admin.postJson('/api/email_contacts', { name: 'Del', email: 'del@example.com' })).json().contact.id;
  const id2 = (await admin.postJson('/api/email-contacts', { name: 'Del2', email: 'del2@example.com' })).json().contact.id;

  for (const path of ['/api/email-contacts', '/api/email-contacts?id=999999', '/api/email-contacts?id=abc']) {
    const res = await admin.delete(path);
    assert.equal(res.status, 404, path);
    assert.deepEqual(res.json(), { success: false, error: 'Contact not found' });
  }
  const missing = await admin.delete('/api/email_contacts/999999');
  assert.equal(missing.status, 400);
  assert.deepEqual(Object.keys(missing.json()), ['error']);

  assert.deepEqual((await admin.delete(`/api/email-contacts?id=${id}`)).json(), { success: true });
  assert.deepEqual((await admin.delete(`/api/email_contacts/${id2}`)).json(), { success: true });
  for (const list of [(await admin.get('/api/email-contacts')).json(), (await admin.get('/api/email_contacts')).json()]) {
    assert.ok(!list.some((c) => c.id === id || c.id === id2));
  }
});

test('routing: DELETE on the underscored list path and a non-integer id match no view', async () => {
  for (const res of [await admin.delete('/api/email_contacts'), await admin.delete('/api/email_contacts/abc')]) {
    assert.equal(res.status, 200);
    assert.match(res.text, /حدث خطأ في النظام/);
  }
});

test('contact writes need can_manage_settings; the lists stay open', async () => {
  const c = await userWithFlags(client, server, admin, 'reader', ['can_view_reports']);
  const [{ id }] = await server.sql('SELECT id FROM email_contact LIMIT 1');
  const refused = [
    [await c.postJson('/api/email-contacts', { name: 'R', email: 'r@example.com' }), { success: false, error: 'Access denied' }],
    [await c.delete(`/api/email-contacts?id=${id}`), { success: false, error: 'Access denied' }],
    [await c.postJson('/api/email_contacts', { name: 'R', email: 'r@example.com' }), { error: 'Access denied' }],
    [await c.delete(`/api/email_contacts/${id}`), { error: 'Access denied' }],
  ];
  for (const [res, body] of refused) {
    assert.equal(res.status, 403);
    assert.deepEqual(res.json(), body);
  }
  assert.ok((await server.sql('SELECT id FROM email_contact WHERE id = ?', [id])).length === 1);
  assert.equal((await c.get('/api/email-contacts')).status, 200);
  assert.equal((await c.get('/api/email_contacts')).status, 200);
});
