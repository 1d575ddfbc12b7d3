// Requests a hostile neighbour would send: over the size limits, with a body that
// only pretends to be JSON, from a page of another origin; and the types and
// safety headers every answer carries.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { client, startServer, withinSeconds } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { conversation, exchange, parseAnswer } from '../lib/raw_http.mjs';

const MiB = 1024 * 1024;
const BODY_LIMIT = 16 * MiB;

let server;
let admin;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});

after(() => server?.stop());

const head = (lines) => `${lines.join('\r\n')}\r\n\r\n`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('requests over the limits are answered, then the connection closes', () => {
  const host = () => `Host: 127.0.0.1:${server.port}`;
  const cases = [
    {
      name: 'a declared body over the limit',
      send: () => [head(['POST /login HTTP/1.1', host(), `Content-Length: ${BODY_LIMIT + 1}`,
        'Content-Type: application/x-www-form-urlencoded'])],
      status: 413,
    },
    {
      name: 'a chunked body that grows over the limit',
      send: () => {
        const chunk = Buffer.alloc(MiB, 'a');
        const parts = [head(['POST /login HTTP/1.1', host(), 'Transfer-Encoding: chunked'])];
        for (let i = 0; i <= 16; i++) parts.push(`${chunk.length.toString(16)}\r\n`, chunk, '\r\n');
        return parts;
      },
      status: 413,
    },
    { name: 'a header line over the limit', send: () => [head(['GET /login HTTP/1.1', host(), `X-Long: ${'a'.repeat(17_000)}`])], status: 431 },
    {
      name: 'too many header lines',
      send: () => [head(['GET /login HTTP/1.1', host(), ...Array.from({ length: 120 }, (_, i) => `X-H${i}: ${i}`)])],
      status: 431,
    },
    { name: 'a request target over the limit', send: () => [head([`GET /login?${'q'.repeat(70_000)} HTTP/1.1`, host()])], status: 414 },
    { name: 'an unknown method', send: () => [head(['BREW /login HTTP/1.1', host()])], status: 501 },
    { name: 'a malformed header', send: () => [head(['GET /login HTTP/1.1', host(), 'No colon here'])], status: 400 },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.status}`, async () => {
      const run = await exchange(server.port, c.send(), { timeoutMs: 10_000 });
      const answer = parseAnswer(run.text);
      assert.equal(answer.status, c.status, run.text.slice(0, 200));
      assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(answer.headers['x-content-type-options'], 'nosniff');
      assert.equal(answer.headers.connection, 'close');
      assert.ok(answer.body.length > 0 && answer.body.length < 64, answer.body);
      assert.ok(run.closed, 'the connection stayed open');
    });
  }

  test('requests just inside the limits are served as usual', async () => {
    const run = await exchange(server.port, [
      head(['GET /login HTTP/1.1', host(), `X-Long: ${'a'.repeat(16_000)}`, 'Connection: close']),
    ]);
    assert.equal(parseAnswer(run.text).status, 200);
  });

  test('a client still sending its oversized body reads the 413', async () => {
    const res = await fetch(`${server.baseUrl}/login`, { method: 'POST', body: Buffer.alloc(BODY_LIMIT + MiB, 'a') });
    assert.equal(res.status, 413);
    assert.equal(await res.text(), 'Payload Too Large');
  });
});

describe('a body over the form limit goes only to an upload route with a signed session', () => {
  const FORM_LIMIT = 256 * 1024;
  const host = () => `Host: 127.0.0.1:${server.port}`;
  const upload = '/products-management/import-products';
  const cases = [
    { name: 'no session, a route without uploads', path: '/save_cart' },
    { name: 'no session, an upload route', path: upload },
    { name: 'signed in, a route without uploads', path: '/save_cart', signed: true },
    { name: 'a session cookie of another key, an upload route', path: upload, cookie: 'session=eyJ1c2VyX2lkIjoxfQ.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' },
  ];
  for (const c of cases) {
    test(`${c.name}: 413 as soon as the head is read`, async () => {
      const cookie = c.signed ? admin.jar.header() : c.cookie;
      const talk = conversation(server.port);
      talk.send(head([`POST ${c.path} HTTP/1.1`, host(), 'Content-Type: application/json',
        ...(cookie ? [`Cookie: ${cookie}`] : []), `Content-Length: ${FORM_LIMIT + 1}`]));
      const answer = parseAnswer((await talk.waitFor('Payload Too Large')).toString('latin1'));
      talk.end();
      assert.equal(answer.status, 413);
    });
  }

  test('a chunked body without a session is cut off past what a sign-in form needs', async () => {
    const chunk = Buffer.alloc(64 * 1024, 'a');
    const parts = [head(['POST /login HTTP/1.1', host(), 'Transfer-Encoding: chunked'])];
    for (let i = 0; i < 5; i++) parts.push(`${chunk.length.toString(16)}\r\n`, chunk, '\r\n');
    const run = await exchange(server.port, parts, { timeoutMs: 10_000 });
    assert.equal(parseAnswer(run.text).status, 413, run.text.slice(0, 200));
  });

  test('one address past its share of the bodies being received gets 503 before its body; another is served', async () => {
    const uploadHead = (length) => head([`POST ${upload} HTTP/1.1`, host(), 'Content-Type: application/octet-stream',
      `Cookie: ${admin.jar.header()}`, `Content-Length: ${length}`]);
    const held = conversation(server.port, { timeoutMs: 15_000 });
    held.send(uploadHead(15 * MiB));
    held.send('some of the body');
    await new Promise((r) => setTimeout(r, 300));
    const second = conversation(server.port);
    second.send(uploadHead(2 * MiB));
    assert.equal(parseAnswer((await second.waitFor('Service Unavailable')).toString('latin1')).status, 503);
    const other = conversation(server.port, { from: '127.0.0.2', timeoutMs: 10_000 });
    other.send(uploadHead(2 * MiB));
    other.send(Buffer.alloc(2 * MiB, 'a'));
    const answer = parseAnswer((await other.waitFor('\r\n\r\n')).toString('latin1'));
    assert.ok(![413, 503].includes(answer.status), `${answer.status} ${answer.body}`);
    for (const c of [held, second, other]) c.end();
  });

  test('an upload refused for a malformed chunk gives back the bytes it held, though its client never closes', async () => {
    const from = '127.0.0.3';
    const refused = net.connect({ host: '127.0.0.1', port: server.port, localAddress: from, allowHalfOpen: true });
    let text = '';
    const answered = new Promise((resolve) => refused.on('data', (d) => {
      text += d.toString('latin1');
      if (text.includes('\r\n\r\nBad Request')) resolve(text);
    }));
    refused.write(head([`POST ${upload} HTTP/1.1`, host(), 'Content-Type: application/octet-stream',
      `Cookie: ${admin.jar.header()}`, 'Transfer-Encoding: chunked']));
    const chunk = Buffer.alloc(15 * MiB, 'a');
    refused.write(`${chunk.length.toString(16)}\r\n`);
    refused.write(chunk);
    refused.write('\r\nzz\r\n');
    assert.equal(parseAnswer(await answered).status, 400);
    const next = conversation(server.port, { from, timeoutMs: 10_000 });
    next.send(head([`POST ${upload} HTTP/1.1`, host(), 'Content-Type: application/octet-stream',
      `Cookie: ${admin.jar.header()}`, `Content-Length: ${2 * MiB}`]));
    next.send(Buffer.alloc(2 * MiB, 'a'));
    const answer = parseAnswer((await next.waitFor('\r\n\r\n')).toString('latin1'));
    refused.destroy();
    next.end();
    assert.ok(![413, 503].includes(answer.status), `${answer.status} ${answer.body}`);
  });

  test('a signed-in upload of 10 MiB reaches its route', async () => {
    const form = new FormData();
    form.append('file', new Blob([Buffer.alloc(10 * MiB, 'a')]), 'big.xlsx');
    const res = await admin.postMultipart(upload, form);
    assert.notEqual(res.status, 413);
    assert.equal(res.headers.get('content-type'), 'application/json', `${res.status} ${res.text}`);
  });
});

describe('bodies held back by some addresses leave the tills their saves', () => {
  const BUDGET_MIB = 16;
  // A save or a sign-in takes a fraction of a second on a quiet machine; one kept out
  // waits until the bodies holding the room let go, which they do only at the end.
  const CEILING_SECONDS = 30;
  let tight;
  let manager;
  let waiter;

  before(async () => {
    tight = await startServer({ env: { POS_BODY_MEMORY_MIB: String(BUDGET_MIB) } });
    manager = await signedIn(client, tight);
    const catalogue = await seedCatalogue(tight);
    await addProduct(tight, catalogue, { name: 'Held tea', price: 5, stock: 1000 });
    waiter = await userWithFlags(client, tight, manager, 'waiter', ['can_access_tables_section']);
  });

  after(() => tight?.stop());

  const host = () => `Host: 127.0.0.1:${tight.port}`;
  const saveCart = (quantity) => withinSeconds(
    waiter.postJson('/save_cart/3', { cart: [{ product_name: 'Held tea', quantity }] }), CEILING_SECONDS, 'the cart save');
  const hold = (from, lines, sent) => {
    const talk = conversation(tight.port, { from, timeoutMs: 4 * CEILING_SECONDS * 1000 });
    talk.send(head(lines));
    if (sent) talk.send(Buffer.alloc(sent, 'a'));
    return talk;
  };

  test('anonymous bodies announcing 256 KiB from 4 addresses: a cart save and a sign-in are answered', async () => {
    const held = [];
    for (const from of ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']) {
      for (let i = 0; i < (BUDGET_MIB * 1024) / 256 / 4; i++) {
        held.push(hold(from, ['POST /login HTTP/1.1', host(), 'Content-Type: application/x-www-form-urlencoded',
          `Content-Length: ${256 * 1024}`], 1024));
      }
    }
    try {
      await sleep(300);
      const saved = await saveCart(1);
      assert.equal(saved.status, 200, saved.text);
      const signIn = await withinSeconds(client(tight, { from: '127.0.0.6' }).login('admin', 'admin-test-pass'),
        CEILING_SECONDS, 'the sign-in');
      assert.equal(signIn.status, 302);
    } finally {
      held.forEach((talk) => talk.end());
    }
  });

  test('uploads from 4 addresses hold what they may: a cart save sent in pieces and a sign-in are still answered', async () => {
    const cookie = manager.jar.header();
    const uploads = [];
    for (const from of ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']) {
      uploads.push(hold(from, ['POST /products-management/import-products HTTP/1.1', host(),
        'Content-Type: application/octet-stream', `Cookie: ${cookie}`, `Content-Length: ${(BUDGET_MIB / 4) * MiB}`],
      64 * 1024));
      await sleep(100);
    }
    try {
      // Three hold all but the part kept for the small bodies of signed-in sessions.
      assert.equal(parseAnswer(uploads[3].received().toString('latin1')).status, 503);
      // A body that waits between its pieces is held while it waits.
      const body = JSON.stringify({ cart: [{ product_name: 'Held tea', quantity: 2 }], note: 'x'.repeat(2000) });
      const save = conversation(tight.port, { from: '127.0.0.8' });
      save.send(head(['POST /save_cart/3 HTTP/1.1', host(), 'Content-Type: application/json',
        `Cookie: ${waiter.jar.header()}`, `Content-Length: ${Buffer.byteLength(body)}`]) + body.slice(0, 1000));
      await sleep(200);
      save.send(body.slice(1000));
      const answer = parseAnswer((await withinSeconds(save.waitFor('}'), CEILING_SECONDS, 'the cart save')).toString('latin1'));
      save.end();
      assert.equal(answer.status, 200, answer.body);
      // A sign-in arrives whole: it holds nothing between reads.
      const signIn = await withinSeconds(client(tight, { from: '127.0.0.9' }).login('admin', 'admin-test-pass'),
        CEILING_SECONDS, 'the sign-in');
      assert.equal(signIn.status, 302);
    } finally {
      uploads.forEach((talk) => talk.end());
    }
  });

  test('an upload from a user whose flags refuse the route is answered 403 before its body', async () => {
    const routes = [
      ['/products-management/import-products', 'can_manage_products'],
      ['/products-management/import-ingredients', 'can_manage_products'],
      ['/products-management/preparation/import', 'can_manage_products'],
      ['/inventory/import-count/', 'can_manage_inventory'],
      ['/update_company_settings', 'can_manage_settings'],
    ];
    for (const [i, [path, flag]] of routes.entries()) {
      const allowed = await userWithFlags(client, tight, manager, `upload_yes${i}`, [flag]);
      const other = flag === 'can_manage_inventory' ? 'can_manage_products' : 'can_manage_inventory';
      const refused = await userWithFlags(client, tight, manager, `upload_no${i}`, [other]);
      const start = (user) => hold('127.0.0.7', [`POST ${path} HTTP/1.1`, host(),
        'Content-Type: multipart/form-data; boundary=x', `Cookie: ${user.jar.header()}`, `Content-Length: ${2 * MiB}`]);
      const no = start(refused);
      const answer = parseAnswer((await withinSeconds(no.waitFor('\r\n\r\n'), CEILING_SECONDS, `${path} refused`)).toString('latin1'));
      no.end();
      assert.equal(answer.status, 403, `${path}: ${answer.status}`);
      // The flag's holder is not answered before the body, and its route takes it.
      const yes = start(allowed);
      await sleep(300);
      assert.equal(yes.received().length, 0, `${path}: ${yes.received().toString('latin1')}`);
      yes.send(Buffer.alloc(2 * MiB, 'a'));
      const taken = parseAnswer((await withinSeconds(yes.waitFor('\r\n\r\n'), CEILING_SECONDS, `${path} taken`)).toString('latin1'));
      yes.end();
      assert.ok(![403, 413, 503].includes(taken.status), `${path}: ${taken.status}`);
    }
  });
});

describe('answers keep their own types and all carry the safety headers', () => {
  test('pages, JSON, files, static files, plain answers, redirects and the real-time channel', async () => {
    const plain = await admin.postForm('/products-management/product/add', {
      code: 'X1', name: 'X', category_id: '<img src=x onerror=alert(1)>', supplier_id: '1', cost_price: '1',
      selling_price: '2',
    });
    assert.equal(plain.status, 500);
    assert.match(plain.text, /^Error adding product: .*<img src=x onerror=alert\(1\)>/);

    const answers = [
      ['a page', await admin.get('/users'), 'text/html; charset=utf-8'],
      ['JSON', await admin.get('/get_table_statistics'), 'application/json'],
      ['a spreadsheet', await admin.get('/products-management/download-template'),
        'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
      ['a style sheet', await admin.get('/static/css/app.css'), 'text/css; charset=utf-8'],
      ['a script', await admin.get('/static/js/pos.js'), 'text/javascript; charset=utf-8'],
      ['a plain answer with a failure text', plain, 'text/plain; charset=utf-8'],
      ['an access refusal', await client(server).get('/users'), null],
      ['the error page', await admin.get('/no/such/page'), 'text/html; charset=utf-8'],
      ['a polling handshake', await admin.get('/socket.io/?EIO=4&transport=polling'), 'text/plain; charset=UTF-8'],
    ];
    for (const [name, res, type] of answers) {
      if (type) assert.equal(res.headers.get('content-type'), type, name);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', name);
      assert.equal(res.headers.get('x-frame-options'), 'SAMEORIGIN', name);
    }
  });
});

describe('same-site forged requests', () => {
  const newUser = (name) => ({ username: name, password: 'pw-' + name, permissions: { can_manage_users: true } });
  const userExists = async (name) => (await server.sql('SELECT id FROM `user` WHERE username = ?', [name])).length === 1;

  test('a body is read as JSON only for the JSON media type', async () => {
    const cases = [
      ['application/json', true],
      ['application/json; charset=utf-8', true],
      ['Application/JSON ; charset=UTF-8', true],
      ['text/plain; x=json', false],
      ['text/plain', false],
      ['application/x-www-form-urlencoded; json', false],
      ['application/jsonp', false],
    ];
    for (const [type, read] of cases) {
      const name = `ct${cases.findIndex((c) => c[0] === type)}`;
      const res = await admin.request('POST', '/users', { body: JSON.stringify(newUser(name)), headers: { 'content-type': type } });
      assert.equal(await userExists(name), read, `${type}: ${res.status} ${res.text}`);
    }
  });

  test('POST and DELETE from another origin are refused before the view; other requests pass', async () => {
    const own = `http://127.0.0.1:${server.port}`;
    const cases = [
      { origin: `http://127.0.0.1:${server.port + 1}`, refused: true },
      { origin: 'http://localhost:' + server.port, refused: true },
      // This server speaks plain HTTP: a secure page of the same host and port is another origin.
      { origin: `https://127.0.0.1:${server.port}`, refused: true },
      { origin: 'null', refused: true },
      { origin: own, refused: false },
      { origin: undefined, refused: false },
    ];
    for (const [i, { origin, refused }] of cases.entries()) {
      const headers = { 'content-type': 'application/json', ...(origin ? { origin } : {}) };
      const name = `origin${i}`;
      const res = await admin.request('POST', '/users', { body: JSON.stringify(newUser(name)), headers });
      assert.equal(await userExists(name), !refused, `${origin}: ${res.status}`);
      if (refused) {
        assert.equal(res.status, 403);
        assert.equal(res.text, 'Access denied');
        const del = await admin.request('DELETE', `/users/delete/origin${cases.length - 1}`, { headers: { origin } });
        assert.equal(del.status, 403);
        // Reading is no change: a GET with a foreign Origin is served.
        assert.equal((await admin.request('GET', '/get_table_statistics', { headers: { origin } })).status, 200);
      }
    }
    assert.ok(await userExists(`origin${cases.length - 1}`), 'a refused DELETE deleted the user');
    // Counted, never a line each.
    await server.waitForLine(/^Cross-origin requests refused: \d+$/);
  });
});
