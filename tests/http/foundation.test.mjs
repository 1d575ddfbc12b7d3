// Start-up, table creation, the error page, static files and the company settings row.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { io } from 'socket.io-client';
import { client, startServer, freePort } from '../lib/harness.mjs';

const GENERIC = 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.';
const TABLES = [
  'cart_save', 'category', 'counter_sale', 'company_settings', 'damaged_product', 'discount', 'email_contact', 'inventory',
  'inventory_count', 'preparation_methods', 'product', 'product_ingredient', 'purchase', 'purchase_item',
  'receipt', 'receipt_counter', 'receipt_item', 'receipt_return', 'supplier', 'table', 'table_revision', 'cart_item', 'user',
  'user_permission',
].sort();

async function tableNames(server) {
  const rows = await server.sql(
    'SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME');
  return rows.map((r) => r.t);
}

async function rowCounts(server) {
  const counts = {};
  for (const t of await tableNames(server)) {
    const [{ n }] = await server.sql(`SELECT COUNT(*) AS n FROM \`${t}\``);
    counts[t] = n;
  }
  return counts;
}

test('start-up on an empty database creates every table and inserts no row', async () => {
  const server = await startServer({ initDb: false });
  try {
    assert.deepEqual(await tableNames(server), TABLES);
    const counts = await rowCounts(server);
    assert.ok(Object.values(counts).every((n) => n === 0), JSON.stringify(counts));
  } finally {
    await server.stop();
  }
});

test('start-up leaves a table of another layout alone and creates only the missing ones', async () => {
  const server = await startServer({
    initDb: false,
    prepare: async (db) => {
      await db.sql('CREATE TABLE discount (id INT PRIMARY KEY, label TEXT)');
      await db.sql("INSERT INTO discount VALUES (7, 'kept')");
    },
  });
  try {
    assert.deepEqual(await tableNames(server), TABLES);
    const cols = await server.sql(
      "SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'discount' ORDER BY ORDINAL_POSITION");
    assert.deepEqual(cols.map((r) => r.c), ['id', 'label']);
    assert.deepEqual(await server.sql('SELECT * FROM discount'), [{ id: 7, label: 'kept' }]);
  } finally {
    await server.stop();
  }
});

test('a port already taken names the address and port; the prompt waits for Enter on a terminal only', async (t) => {
  const port = await freePort();
  const blocker = net.createServer().listen(port, '0.0.0.0');
  await new Promise((r) => blocker.once('listening', r));
  t.after(() => blocker.close());
  const failure = new RegExp(`^خطأ في تشغيل التطبيق: .*0\\.0\\.0\\.0:${port}\\b`);

  await t.test('standard input not a terminal: exits non-zero at once, without the prompt', async () => {
    const server = await startServer({ port, waitForPort: false });
    try {
      const { code } = await server.exited;
      assert.notEqual(code, 0);
      const lines = server.output();
      const fail = lines.findIndex((l) => failure.test(l));
      assert.ok(fail > 0, lines.join('\n'));
      assert.equal(lines[fail - 1], '', 'a line break comes first');
      assert.ok(!lines.some((l) => l.includes('اضغط Enter')), lines.join('\n'));
    } finally {
      await server.stop();
    }
  });

  await t.test('on a terminal: the prompt follows, and Enter ends the program', async () => {
    const server = await startServer({ port, waitForPort: false, terminal: true });
    try {
      await server.waitForLine(/اضغط Enter للخروج\.\.\./, 20000);
      const lines = server.output();
      const fail = lines.findIndex((l) => failure.test(l));
      assert.ok(fail >= 0, lines.join('\n'));
      assert.equal(lines[fail + 1], 'اضغط Enter للخروج...');
      server.write('\n');
      const { code } = await server.exited;
      assert.equal(code, 1);
    } finally {
      await server.stop();
    }
  });
});

test('SIGTERM and SIGINT stop a serving server promptly with status 0, clients connected', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const server = await startServer();
    try {
      const c = client(server);
      assert.equal((await c.login('admin', 'admin-test-pass')).status, 302);
      const socket = io(server.baseUrl, {
        transports: ['websocket'], extraHeaders: { cookie: c.jar.header() }, reconnection: false, forceNew: true,
      });
      await new Promise((resolve, reject) => {
        socket.once('connection_established', resolve);
        socket.once('connect_error', reject);
      });
      // A held poll and an idle keep-alive connection as well.
      const poll = `${server.baseUrl}/socket.io/?EIO=4&transport=polling`;
      const headers = { cookie: c.jar.header() };
      const { sid } = JSON.parse((await (await fetch(poll, { headers })).text()).slice(1));
      const held = fetch(`${poll}&sid=${sid}`, { headers }).then((r) => r.text(), () => 'failed');
      // Give the poll time to be held; on a loaded machine it may still arrive after
      // the signal, and then the refusal a stopping server gives is its answer.
      await new Promise((r) => setTimeout(r, 300));
      const idle = net.connect({ host: '127.0.0.1', port: server.port });
      // A stopping server may close it by a reset: that is an end like any other.
      idle.on('error', () => {});
      await new Promise((r) => idle.once('connect', r));

      server.process.kill(signal);
      // Promptly: a fraction of a second, not the 25 s a poll is held nor the minute an
      // idle connection is kept (a ceiling of 20 s for a busy machine).
      let timer;
      const outcome = await Promise.race([
        server.exited,
        new Promise((r) => (timer = setTimeout(r, 20_000, 'still running'))),
      ]);
      clearTimeout(timer);
      socket.disconnect();
      idle.destroy();
      assert.deepEqual(outcome, { code: 0, signal: null }, `${signal}:\n${server.output().join('\n')}`);
      assert.ok(['1', 'shutting down'].includes(await held), 'the held poll is told the connection closes');
      assert.ok(server.output().some((l) => l === `${signal}: stopping`), signal);
    } finally {
      await server.stop();
    }
  }
});

test('an unreachable database ends start-up before serving, without the prompt', async () => {
  const deadPort = await freePort();
  const server = await startServer({ initDb: false, waitForPort: false, env: { POS_DB_PORT: String(deadPort) } });
  try {
    const { code } = await server.exited;
    assert.notEqual(code, 0);
    const text = server.output().join('\n');
    assert.match(text, /Start-up failed: /);
    assert.doesNotMatch(text, /اضغط Enter/);
    assert.doesNotMatch(text, /tpw|POS_TEST/, 'no password in the console');
  } finally {
    await server.stop();
  }
});

test('a missing signing key refuses to start', async () => {
  const server = await startServer({ initDb: false, waitForPort: false, env: { POS_SECRET_KEY: '' } });
  try {
    const { code } = await server.exited;
    assert.notEqual(code, 0);
    assert.match(server.output().join('\n'), /POS_SECRET_KEY/);
  } finally {
    await server.stop();
  }
});

test('error page, unknown paths, wrong methods and static files', async (t) => {
  const server = await startServer();
  after(() => server.stop());
  const c = client(server);

  await t.test('requests that match no rule answer 200 with the generic message', async () => {
    const cases = [
      ['GET', '/nope'],
      ['POST', '/system-error'],
      ['POST', '/logout'],
      ['DELETE', '/login'],
      ['GET', '/static/../CMakeLists.txt'],
      ['GET', '/static/%2e%2e/CMakeLists.txt'],
      ['GET', '/static/missing.png'],
      ['GET', '/static/'],
      ['GET', '/users/edit/a/b'],
    ];
    for (const [method, path] of cases) {
      const res = await c.request(method, path);
      assert.equal(res.status, 200, `${method} ${path}`);
      assert.ok(res.text.includes(GENERIC), `${method} ${path}`);
      assert.ok(!res.text.includes('cmake_minimum_required'), `${method} ${path}`);
      assert.equal(res.headers.get('cache-control'), null, `${method} ${path}`);
    }
  });

  await t.test('/system-error shows its message escaped, or the generic one', async () => {
    const res = await c.get('/system-error?message=%3Cb%3Ex%3C%2Fb%3E');
    assert.equal(res.status, 200);
    assert.ok(res.text.includes('&lt;b&gt;x&lt;&#x2F;b&gt;') || res.text.includes('&lt;b&gt;x&lt;/b&gt;'), res.text);
    assert.ok(!res.text.includes('<b>x</b>'));
    const plain = await c.get('/system-error');
    assert.ok(plain.text.includes(GENERIC));
  });

  await t.test('static files are served to anyone with their type', async () => {
    const res = await c.get('/static/css/app.css');
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /text\/css/);
    const js = await c.get('/static/vendor/socket.io.min.js');
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /javascript/);
  });

  await t.test('a guarded rule sends an anonymous visitor to the sign-in page', async () => {
    const res = await c.get('/users');
    assert.equal(res.status, 302);
    assert.equal(res.location, '/login');
  });
});

test('the company settings row is created once, also under 20 concurrent first requests', async () => {
  const server = await startServer();
  try {
    const c = client(server);
    const pages = await Promise.all(Array.from({ length: 20 }, () => c.get('/login')));
    for (const p of pages) assert.equal(p.status, 200);
    const rows = await server.sql('SELECT company_name, branch_name, logo_path, smtp_port, email_address FROM company_settings');
    assert.deepEqual(rows, [{
      company_name: 'ZV', branch_name: 'Cairo', logo_path: 'static/images/logo.png', smtp_port: 587, email_address: null,
    }]);
    assert.ok(pages[0].text.includes('static/images/logo.png'), 'pages receive company_logo');
  } finally {
    await server.stop();
  }
});
