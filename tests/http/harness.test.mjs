// The harness itself: its database handling and its HTTP client. The client is
// checked against a small node server here because what matters is what goes
// over the wire (cookies kept and dropped, repeated form names, redirects not followed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import mysql from 'mysql2/promise';
import { client, createTestDatabase, freePort, repoRoot, startServer, testDbSettings } from '../lib/harness.mjs';
import { outgoingPorts } from '../lib/ports.mjs';

async function databaseExists(name) {
  const conn = await mysql.createConnection(testDbSettings());
  try {
    const [rows] = await conn.query('SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?', [name]);
    return rows.length === 1;
  } finally {
    await conn.end();
  }
}

test('a test database is created empty in utf8mb4, keeps emoji and Arabic, and is dropped', async () => {
  const db = await createTestDatabase();
  let dropped = false;
  try {
    assert.match(db.name, /^pos_test_[0-9a-f]{12}$/);
    assert.equal(await databaseExists(db.name), true);
    assert.deepEqual(await db.sql('SHOW TABLES'), []);

    await db.sql('CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50), at DATETIME)');
    const text = 'قهوة ☕ 😀';
    const ins = await db.sql('INSERT INTO t (name, at) VALUES (?, ?)', [text, '2024-02-29 13:05:09']);
    assert.equal(ins.insertId, 1);
    const rows = await db.sql('SELECT name, at FROM t WHERE id = ?', [ins.insertId]);
    assert.deepEqual(rows.map((r) => ({ ...r })), [{ name: text, at: '2024-02-29 13:05:09' }]);

    await db.drop();
    dropped = true;
    assert.equal(await databaseExists(db.name), false);
    await db.drop(); // a second stop() must not fail
  } finally {
    if (!dropped) await db.drop();
  }
});

test('two test databases never share a name', async () => {
  const [a, b] = await Promise.all([createTestDatabase(), createTestDatabase()]);
  try {
    assert.notEqual(a.name, b.name);
  } finally {
    await Promise.all([a.drop(), b.drop()]);
  }
});

test('the client keeps cookies, drops expired ones, repeats form names and does not follow redirects', async (t) => {
  const seen = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, cookie: req.headers.cookie ?? '', type: req.headers['content-type'] ?? '', body });
      if (req.url === '/set') {
        res.setHeader('set-cookie', ['session=abc.def; Path=/; HttpOnly; SameSite=Lax', 'other=1; Path=/']);
        res.writeHead(302, { location: '/next' }).end();
      } else if (req.url === '/clear') {
        res.setHeader('set-cookie', 'other=; Path=/; Max-Age=0');
        res.end('cleared');
      } else {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ ok: true }));
      }
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => srv.close());
  const c = client(`http://127.0.0.1:${srv.address().port}`);

  const set = await c.get('/set');
  assert.equal(set.status, 302);
  assert.equal(set.location, '/next');
  assert.deepEqual(c.cookies(), { session: 'abc.def', other: '1' });

  const form = await c.postForm('/form', [['ingredients[]', 'a b'], ['ingredients[]', 'ج'], ['qty', 2]]);
  assert.deepEqual(form.json(), { ok: true });
  assert.equal(seen.at(-1).cookie, 'session=abc.def; other=1');
  assert.equal(seen.at(-1).type, 'application/x-www-form-urlencoded');
  assert.deepEqual([...new URLSearchParams(seen.at(-1).body)], [['ingredients[]', 'a b'], ['ingredients[]', 'ج'], ['qty', '2']]);

  await c.get('/clear');
  await c.postJson('/json', { a: [1, 'ب'] });
  assert.equal(seen.at(-1).cookie, 'session=abc.def');
  assert.deepEqual(JSON.parse(seen.at(-1).body), { a: [1, 'ب'] });

  const fd = new FormData();
  fd.append('file', new Blob(['x,y\n']), 'list.csv');
  await c.postMultipart('/upload', fd);
  assert.match(seen.at(-1).type, /^multipart\/form-data; boundary=/);
  assert.match(seen.at(-1).body, /filename="list.csv"/);

  const del = await c.delete('/item/3');
  assert.equal(del.status, 200);
  assert.equal(seen.at(-1).method, 'DELETE');
});

test('a server is ready only when it listens itself: another program on its port is never taken for it', async () => {
  const port = await freePort();
  const foreign = http.createServer((req, res) => res.end('someone else'));
  await new Promise((resolve) => foreign.listen(port, '127.0.0.1', resolve));
  try {
    await assert.rejects(startServer({ port }), /another program serves on port/);
  } finally {
    foreign.close();
  }
  // Without a port asked for, it goes on to one of its own.
  const server = await startServer();
  try {
    assert.equal((await fetch(`${server.baseUrl}/login`)).status, 200);
  } finally {
    await server.stop();
  }
});

test('the ports handed to the programs a test starts lie outside the range outgoing connections are given', async () => {
  // A port from that range, free when asked, can be given to any connection made
  // before its program binds it ("Address already in use" on a busy machine).
  const [first, last] = outgoingPorts();
  const ports = [];
  for (let i = 0; i < 40; i++) ports.push(await freePort());
  assert.deepEqual(ports.filter((p) => p >= first && p <= last), [], `outgoing range ${first}-${last}`);
  assert.ok(ports.every((p) => p > 1024 && p <= 65535), ports.join(' '));
  const { stdout } = spawnSync(process.execPath, [path.join(repoRoot, 'tests', 'lib', 'ports.mjs')], { encoding: 'utf8' });
  const printed = Number(stdout.trim());
  assert.ok(printed > 0 && (printed < first || printed > last), `scripts/test's port: ${stdout}`);
});
