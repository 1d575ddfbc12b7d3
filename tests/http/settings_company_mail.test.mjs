// Company details with the logo upload, the mail settings on both roads, and
// the connection test against real SMTP servers on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import mysql from 'mysql2/promise';
import { startServer, client, freePort, testDbSettings } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { makeScratchHome } from '../lib/scratch_home.mjs';
import { startSmtpServer } from '../lib/smtp_server.mjs';

const NO_TEST = 'تم تحديث إعدادات الشركة بنجاح';
const TESTED = 'Settings updated successfully and email connection tested successfully';
const WARNING = 'Settings updated but email connection failed: ';
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
// What the page shows of a failed connection test, by the step that failed.
const REASONS = {
  login: 'رفض خادم البريد تسجيل الدخول. تحقق من البريد المرسل وكلمة المرور.',
  noLogin: 'خادم البريد لا يتيح تسجيل الدخول بعد STARTTLS، ولا يُرسل البريد دونه.',
  secure: 'تعذر إنشاء اتصال آمن مع خادم البريد (STARTTLS أو شهادة الخادم).',
  timeout: 'لم يرد خادم البريد في الوقت المحدد. تحقق من اسم الخادم والمنفذ.',
  unreachable: 'تعذر الوصول إلى خادم البريد. تحقق من اسم الخادم والمنفذ.',
};
const MAIL_PASSWORD_AGAIN = 'عند تغيير خادم البريد (SMTP) يجب إدخال كلمة مرور البريد الإلكتروني مرة أخرى';

let home;
let smtp;
let server;
let admin;

before(async () => {
  home = makeScratchHome();
  smtp = await startSmtpServer();
  server = await startServer({ env: { POS_HOME: home.dir, POS_SMTP_CA_FILE: smtp.caFile } });
  admin = await signedIn(client, server);
});
after(async () => {
  await server?.stop();
  await smtp?.stop();
  home?.remove();
});

const settingsRow = async () => (await server.sql('SELECT * FROM company_settings'))[0];
const uploadedLogos = () => readdirSync(home.images).filter((f) => f.startsWith('logo_'));

function form(fields, logo) {
  const fd = new FormData();
  for (const [k, v] of Object.entries(fields)) fd.append(k, v);
  if (logo) fd.append('company_logo', new Blob([logo.bytes], { type: logo.type ?? 'image/jpeg' }), logo.name);
  return fd;
}

const save = (fields, logo, c = admin) => c.postMultipart('/update_company_settings', form(fields, logo));

async function useMailServer(s, { password } = {}) {
  await server.sql('UPDATE company_settings SET smtp_server = ?, smtp_port = ?, email_address = ?',
    ['localhost', s.port, s.user]);
  if (password !== undefined) {
    const res = await save({ email_password: password });
    assert.equal(res.status, 200);
  }
}

test('fresh settings: a save without mail settings answers the logo address, no test', async () => {
  const res = await save({ company_name: 'مطعم الريف', branch_name: 'الجيزة' });
  assert.equal(res.status, 200);
  assert.deepEqual(res.json(), { success: true, message: NO_TEST, logo_path: '/static/images/logo.png' });
  const row = await settingsRow();
  assert.deepEqual([row.company_name, row.branch_name], ['مطعم الريف', 'الجيزة']);
  assert.equal(smtp.logins.length, 0);
  // The default logo ships and reaches the navigation bar.
  const page = await admin.get('/settings');
  assert.match(page.text, /<img src="\/static\/images\/logo\.png"/);
  assert.equal((await admin.get('/static/images/logo.png')).status, 200);
});

test('a logo upload is stored unchanged as logo_<14 digits>.png and shown in the navigation bar', async () => {
  const bytes = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 0xff, 0xd9]);
  const res = await save({}, { name: 'photo.jpg', bytes });
  assert.equal(res.status, 200);
  const { logo_path: url } = res.json();
  assert.match(url, /^\/static\/images\/logo_\d{14}\.png$/);
  const file = path.basename(url);
  assert.equal((await settingsRow()).logo_path, `static/images/${file}`);
  assert.deepEqual(readFileSync(path.join(home.images, file)), bytes);
  assert.match((await admin.get('/settings')).text, new RegExp(`<img src="/static/images/${file}"`));
  assert.deepEqual(Buffer.from(await (await fetch(server.baseUrl + url)).arrayBuffer()), bytes);

  // No file chosen: the logo stays.
  const none = await admin.postMultipart('/update_company_settings', (() => {
    const fd = new FormData();
    fd.append('company_logo', new Blob([]), '');
    return fd;
  })());
  assert.equal(none.json().logo_path, url);
});

test('a logo above 2 MiB is refused for its size; nothing is stored or written', async () => {
  const before = await settingsRow();
  const files = uploadedLogos();
  const res = await save({ company_name: 'Too big' }, { name: 'big.png', bytes: Buffer.alloc(2 * 1024 * 1024 + 1, 7) });
  assert.equal(res.status, 500);
  assert.equal(res.json().success, false);
  assert.match(res.json().error, /too large.*2 MiB/);
  assert.doesNotMatch(res.json().error, /format|type/i);
  assert.equal((await settingsRow()).company_name, before.company_name);
  assert.deepEqual(uploadedLogos(), files);
  // Exactly 2 MiB is fine.
  const png = Buffer.alloc(2 * 1024 * 1024, 7);
  PNG_SIGNATURE.copy(png);
  assert.equal((await save({}, { name: 'ok.png', bytes: png })).status, 200);
});

test('a logo is an image by its content (PNG, JPEG, GIF, WebP); anything else is refused and nothing is stored', async () => {
  const images = [
    ['mark.png', Buffer.concat([PNG_SIGNATURE, Buffer.from('IHDR')])],
    ['photo.txt', Buffer.from([0xff, 0xd8, 0xff, 0xdb, 0, 0])],
    ['anim.gif', Buffer.from('GIF89a\x01\x00')],
    ['old.gif', Buffer.from('GIF87a\x01\x00')],
    ['pic.webp', Buffer.concat([Buffer.from('RIFF'), Buffer.from([12, 0, 0, 0]), Buffer.from('WEBPVP8 ')])],
  ];
  for (const [name, bytes] of images) {
    const res = await save({}, { name, bytes });
    assert.equal(res.status, 200, name);
    const file = path.basename(res.json().logo_path);
    assert.match(file, /^logo_\d{14}\.png$/, name);
    assert.deepEqual(readFileSync(path.join(home.images, file)), bytes, name);
  }
  const before = await settingsRow();
  const files = uploadedLogos();
  const others = [
    ['notes.txt', Buffer.from('not a picture at all')],
    ['fake.png', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')],
    ['doc.png', Buffer.from('%PDF-1.7')],
    ['sound.webp', Buffer.concat([Buffer.from('RIFF'), Buffer.from([12, 0, 0, 0]), Buffer.from('WAVEfmt ')])],
    ['short.png', PNG_SIGNATURE.subarray(0, 4)],
    ['empty.png', Buffer.alloc(0)],
  ];
  for (const [name, bytes] of others) {
    const res = await save({ company_name: 'Not saved' }, { name, bytes, type: 'image/png' });
    assert.equal(res.status, 400, name);
    assert.deepEqual(res.json(), { success: false, error: 'الشعار يجب أن يكون صورة PNG أو JPEG أو GIF أو WebP' }, name);
  }
  assert.deepEqual(await settingsRow(), before);
  assert.deepEqual(uploadedLogos(), files);
});

test('smtp_port: whole numbers of any script are stored, anything else stores nothing', async () => {
  const cases = [[' 587 ', 587], ['٥٨٧', 587], ['+2_525', 2525], ['0', 0]];
  for (const [text, port] of cases) {
    const res = await save({ smtp_port: text });
    assert.equal(res.status, 200, text);
    // Without a sender and password there is no test: the answer carries logo_path.
    assert.equal(res.json().message, NO_TEST);
    assert.equal((await settingsRow()).smtp_port, port, text);
  }
  const name = (await settingsRow()).company_name;
  for (const text of ['abc', '', '5.5', '99999999999']) {
    const res = await save({ smtp_port: text, company_name: 'Changed' });
    assert.equal(res.status, 500, JSON.stringify(text));
    assert.equal(res.json().success, false);
    assert.equal((await settingsRow()).company_name, name);
  }
});

test('control characters in the server or sender address and over-long passwords are refused on both roads', async () => {
  const before = await settingsRow();
  const secret = 'p'.repeat(200);
  const formCases = [
    { smtp_server: 'localhost\r\nRCPT TO:<x@evil.test>' },
    { email_address: 'a@b.test\r\nBcc: x@evil.test' },
    { email_address: 'a@b.test\tx' },
    { email_password: secret },
  ];
  for (const fields of formCases) {
    const res = await save({ company_name: 'Injected', ...fields });
    assert.equal(res.status, 500, JSON.stringify(fields));
    assert.equal(res.json().success, false);
    assert.ok(!res.text.includes(secret));
  }
  const jsonCases = [
    { smtp_server: 'a\nb', smtp_port: 587, email_address: 'a@b.test' },
    { smtp_server: 'localhost', smtp_port: 587, email_address: 'x@y.test\r\n' },
    { smtp_server: 'localhost', smtp_port: 587, email_address: 'a@b.test', email_password: secret },
  ];
  for (const body of jsonCases) {
    const res = await admin.postJson('/api/update-email-settings', body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.equal(res.json().success, false);
    assert.ok(!res.text.includes(secret));
  }
  assert.deepEqual(await settingsRow(), before);
  assert.ok(!server.output().join('\n').includes(secret));
});

test('update_email_settings: keys set or cleared, password kept when empty, ports read as whole numbers', async () => {
  await server.sql("UPDATE company_settings SET email_password = NULL");
  const set = await admin.postJson('/api/update-email-settings',
    { smtp_server: 'mail.example.test', smtp_port: '٥٨٧', email_address: 'x@example.test', email_password: 'first-secret' });
  assert.deepEqual([set.status, set.json()], [200, { success: true }]);
  let row = await settingsRow();
  assert.deepEqual([row.smtp_server, row.smtp_port, row.email_address], ['mail.example.test', 587, 'x@example.test']);
  assert.match(row.email_password, /^enc1:/);
  const stored = row.email_password;

  // Another address and port on the same host keep the stored password.
  assert.equal((await admin.postJson('/api/update-email-settings',
    { smtp_server: 'mail.example.test', smtp_port: 25, email_address: 'a@b', email_password: '' })).status, 200);
  assert.equal((await settingsRow()).email_password, stored);
  await server.sql("UPDATE company_settings SET smtp_server = 's'");

  for (const port of ['abc', 587.5, true, [587]]) {
    const res = await admin.postJson('/api/update-email-settings', { smtp_server: 'other', smtp_port: port });
    assert.equal(res.status, 400, JSON.stringify(port));
    assert.equal((await settingsRow()).smtp_server, 's');
  }

  const notJson = await admin.request('POST', '/api/update-email-settings', { body: 'x', headers: { 'content-type': 'text/plain' } });
  assert.deepEqual([notJson.status, notJson.json()],
    [400, { success: false, error: 'The request body must be sent as application/json' }]);
  assert.equal((await settingsRow()).smtp_server, 's');

  const cleared = await admin.postJson('/api/update-email-settings', {});
  assert.deepEqual(cleared.json(), { success: true });
  row = await settingsRow();
  assert.deepEqual([row.smtp_server, row.smtp_port, row.email_address, row.email_password],
    [null, null, null, stored]);
});

test('another mail host needs the password again on both roads; the stored one never goes there', async () => {
  await useMailServer(smtp);
  assert.deepEqual((await save({ email_password: smtp.password })).json(), { success: true, message: TESTED });
  const stored = (await settingsRow()).email_password;
  const other = await startSmtpServer({ certificate: smtp.certificate, password: smtp.password });
  try {
    const start = await settingsRow();
    // 127.0.0.1 is another host name than localhost, though the same machine.
    const moves = [
      { smtp_server: '127.0.0.1', smtp_port: String(other.port) },
      { smtp_server: 'Elsewhere.example.test ' },
    ];
    for (const fields of moves) {
      const viaForm = await save({ company_name: 'Moved', ...fields, email_password: '' });
      assert.equal(viaForm.json().success, false, JSON.stringify(fields));
      assert.equal(viaForm.json().error, MAIL_PASSWORD_AGAIN);
      const viaJson = await admin.postJson('/api/update-email-settings',
        { smtp_port: other.port, email_address: smtp.user, ...fields });
      assert.deepEqual([viaJson.status, viaJson.json()], [400, { success: false, error: MAIL_PASSWORD_AGAIN }]);
      assert.deepEqual(await settingsRow(), start);
    }
    assert.equal(other.logins.length, 0);

    // The same host under other letters, another port or sender on it: saved, tested with the stored password.
    const sameHost = await save({ smtp_server: 'LOCALHOST', smtp_port: String(other.port) });
    assert.deepEqual(sameHost.json(), { success: true, message: TESTED });
    assert.deepEqual(other.logins.at(-1), { event: 'login', username: smtp.user, success: true });
    await save({ smtp_server: 'localhost', smtp_port: String(smtp.port) });

    // Cleared settings stay as they were; a host set afterwards still needs the password.
    assert.deepEqual((await admin.postJson('/api/update-email-settings', {})).json(), { success: true });
    assert.equal((await settingsRow()).email_password, stored);
    const afterClearing = await admin.postJson('/api/update-email-settings',
      { smtp_server: '127.0.0.1', smtp_port: other.port, email_address: smtp.user });
    assert.equal(afterClearing.status, 400);
    assert.equal((await settingsRow()).smtp_server, null);

    // With the password entered again the move is saved.
    const moved = await admin.postJson('/api/update-email-settings',
      { smtp_server: 'localhost', smtp_port: smtp.port, email_address: smtp.user, email_password: smtp.password });
    assert.deepEqual(moved.json(), { success: true });
    const withPassword = await save({ smtp_server: '127.0.0.1', email_password: 'typed-again' });
    assert.equal(withPassword.json().success, true, withPassword.text);
    assert.equal((await settingsRow()).smtp_server, '127.0.0.1');
  } finally {
    await other.stop();
    await useMailServer(smtp, { password: smtp.password });
  }
});

test('connection test: success, then a wrong password warns and is still stored encrypted', async () => {
  await useMailServer(smtp);
  const ok = await save({ email_password: smtp.password });
  assert.deepEqual(ok.json(), { success: true, message: TESTED });
  assert.deepEqual(smtp.logins.at(-1), { event: 'login', username: smtp.user, success: true });

  // A form without the password tests with the stored one.
  const nameOnly = await save({ company_name: 'Name only' });
  assert.deepEqual(nameOnly.json(), { success: true, message: TESTED });
  assert.equal(smtp.logins.at(-1).success, true);

  const wrong = await save({ email_password: 'not-the-password', branch_name: 'Stored anyway' });
  assert.equal(wrong.status, 200);
  const body = wrong.json();
  assert.deepEqual(Object.keys(body), ['success', 'warning', 'reason']);
  assert.equal(body.success, true);
  assert.ok(body.warning.startsWith(WARNING) && body.warning.length > WARNING.length, body.warning);
  assert.equal(body.reason, REASONS.login);
  assert.equal(smtp.logins.at(-1).success, false);
  const row = await settingsRow();
  assert.equal(row.branch_name, 'Stored anyway');
  assert.match(row.email_password, /^enc1:/);
  for (const text of [wrong.text, (await admin.get('/settings')).text, server.output().join('\n'), row.email_password]) {
    assert.ok(!text.includes('not-the-password'));
    assert.ok(!text.includes(smtp.password));
  }
  await save({ email_password: smtp.password });
});

test('connection test: servers without AUTH, without STARTTLS, or that never greet give the warning', async () => {
  const causes = {
    'no-auth': [/no login/, REASONS.noLogin],
    'no-starttls': [/STARTTLS/, REASONS.secure],
    silent: [/Timeout/i, REASONS.timeout],
  };
  for (const [mode, [cause, reason]] of Object.entries(causes)) {
    const other = await startSmtpServer({ mode, certificate: smtp.certificate });
    try {
      await server.sql('UPDATE company_settings SET smtp_port = ?', [other.port]);
      const res = await save({ company_name: `Tested against ${mode}` });
      assert.equal(res.status, 200, mode);
      const body = res.json();
      assert.equal(body.success, true, mode);
      assert.ok(body.warning?.startsWith(WARNING), `${mode}: ${res.text}`);
      assert.match(body.warning, cause);
      assert.equal(body.reason, reason, mode);
      assert.equal((await settingsRow()).company_name, `Tested against ${mode}`);
      assert.equal(other.messages.length, 0);
    } finally {
      await other.stop();
    }
  }
  await server.sql('UPDATE company_settings SET smtp_port = ?', [smtp.port]);
});

test('the certificate must match the server name: 127.0.0.1 is not localhost', async () => {
  await server.sql('UPDATE company_settings SET smtp_server = ?', ['127.0.0.1']);
  const res = await save({});
  assert.ok(res.json().warning?.startsWith(WARNING), res.text);
  assert.match(res.json().warning, /certificate/);
  assert.equal(res.json().reason, REASONS.secure);
  await server.sql('UPDATE company_settings SET smtp_server = ?', ['localhost']);
});

test('a mail server that cannot be reached is named as such', async () => {
  await server.sql('UPDATE company_settings SET smtp_port = ?', [await freePort()]);
  const res = await save({});
  assert.ok(res.json().warning?.startsWith(WARNING), res.text);
  assert.equal(res.json().reason, REASONS.unreachable);
  await server.sql('UPDATE company_settings SET smtp_port = ?', [smtp.port]);
});

test('two saves of different fields at once do not undo each other', async () => {
  await server.sql("UPDATE company_settings SET smtp_server = NULL, company_name = 'start', branch_name = 'start'");
  // Hold the row, so that both saves are under way before either can write.
  const holder = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  try {
    await holder.beginTransaction();
    await holder.query('SELECT id FROM company_settings FOR UPDATE');
    const saves = [save({ company_name: 'new name' }), save({ branch_name: 'new branch' })];
    await new Promise((r) => setTimeout(r, 300));
    await holder.commit();
    for (const res of await Promise.all(saves)) assert.equal(res.status, 200);
  } finally {
    await holder.end();
  }
  const row = await settingsRow();
  assert.deepEqual([row.company_name, row.branch_name], ['new name', 'new branch']);
  await server.sql('UPDATE company_settings SET smtp_server = ?', ['localhost']);
});

test('mail and company writes need can_manage_settings', async () => {
  const c = await userWithFlags(client, server, admin, 'tables_user', ['can_manage_tables']);
  const before = await settingsRow();
  const files = uploadedLogos();
  const company = await save({ company_name: 'Hijack' }, { name: 'x.png', bytes: Buffer.from('x') }, c);
  assert.equal(company.status, 403);
  assert.deepEqual(company.json(), { success: false, error: 'Access denied' });
  const mail = await c.postJson('/api/update-email-settings', { smtp_server: 'evil.test' });
  assert.equal(mail.status, 403);
  assert.deepEqual(mail.json(), { success: false, error: 'Access denied' });
  assert.deepEqual(await settingsRow(), before);
  assert.deepEqual(uploadedLogos(), files);
});

test('without a logo path no page renders an image pointing at "/"', async () => {
  for (const value of [null, '']) {
    await server.sql('UPDATE company_settings SET logo_path = ?', [value]);
    for (const page of ['/settings', '/users']) {
      const html = (await admin.get(page)).text;
      assert.doesNotMatch(html, /<img[^>]*src="\/"/, `${page} with logo_path ${JSON.stringify(value)}`);
    }
    const login = (await client(server).get('/login')).text;
    assert.doesNotMatch(login, /<img[^>]*src="\/"/);
  }
  await server.sql("UPDATE company_settings SET logo_path = 'static/images/logo.png'");
});
