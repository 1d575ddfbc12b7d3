// The real-time hub against the real socket.io-client, over each way a page can
// connect: polling only, WebSocket only, and polling upgraded to WebSocket.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { client, startServer, waitUntil } from '../lib/harness.mjs';

const EVENT_TIMEOUT_MS = 30_000; // a ceiling: events come within milliseconds on a quiet machine

let server;
let cookie; // the signed session of admin
const sockets = new Set();

before(async () => {
  server = await startServer();
  const visitor = client(server);
  const res = await visitor.login('admin', 'admin-test-pass');
  assert.equal(res.status, 302);
  cookie = visitor.jar.header();
  assert.ok(cookie, 'sign-in set no cookie');
});

after(() => server?.stop());

afterEach(() => {
  for (const s of sockets) s.disconnect();
  sockets.clear();
});

function open(transports, { withCookie = true, cookieHeader } = {}) {
  const headers = {};
  if (cookieHeader !== undefined) headers.cookie = cookieHeader;
  else if (withCookie) headers.cookie = cookie;
  const socket = io(server.baseUrl, {
    transports,
    extraHeaders: headers,
    reconnection: false,
    forceNew: true,
  });
  sockets.add(socket);
  return socket;
}

function next(socket, event, timeoutMs = EVENT_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off(event, on);
      reject(new Error(`no ${event} within ${timeoutMs} ms`));
    }, timeoutMs);
    const on = (...args) => {
      clearTimeout(timer);
      resolve(args[0]);
    };
    socket.once(event, on);
  });
}

// Every payload of an event a socket receives from now on.
function record(socket, event) {
  const seen = [];
  socket.on(event, (data) => seen.push(data));
  return seen;
}

// Resolves once the socket is greeted (and, for the upgrading mode, runs over WebSocket).
async function greeted(socket, mode) {
  const greetings = record(socket, 'connection_established');
  await next(socket, 'connection_established');
  if (mode.upgrades && socket.io.engine.transport.name !== 'websocket') {
    await next(socket.io.engine, 'upgrade');
  }
  return greetings;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\-]/g, '\\$&');

const modes = [
  { name: 'polling only', transports: ['polling'] },
  { name: 'WebSocket only', transports: ['websocket'] },
  { name: 'polling upgraded to WebSocket', transports: ['polling', 'websocket'], upgrades: true },
];

for (const mode of modes) {
  describe(`real-time hub, ${mode.name}`, () => {
    test('a signed-in client is greeted once; the console shows its arrival and departure', async () => {
      const first = open(mode.transports);
      const firstGreetings = await greeted(first, mode);
      assert.deepEqual(firstGreetings, [{ status: 'connected' }]);
      if (mode.upgrades) assert.equal(first.io.engine.transport.name, 'websocket');
      const id = first.id;
      await server.waitForLine(new RegExp(`^Client connected: ${escape(id)}$`));

      // Another connection greets only itself.
      const second = open(mode.transports);
      const secondGreetings = await greeted(second, mode);
      await sleep(200);
      assert.deepEqual(firstGreetings, [{ status: 'connected' }]);
      assert.deepEqual(secondGreetings, [{ status: 'connected' }]);

      first.disconnect();
      await server.waitForLine(new RegExp(`^Client disconnected: ${escape(id)}$`));
      const lines = server.output();
      assert.equal(lines.filter((l) => l === `Client connected: ${id}`).length, 1);
      assert.equal(lines.filter((l) => l === `Client disconnected: ${id}`).length, 1);
    });

    test('cart_updated and checkout reach the sender and every other client as table_updated', async () => {
      const sender = open(mode.transports);
      const other = open(mode.transports);
      await Promise.all([greeted(sender, mode), greeted(other, mode)]);
      const atSender = record(sender, 'table_updated');
      const atOther = record(other, 'table_updated');

      const cart = [{ product_name: 'شاي', quantity: 2, price: 12.5 }];
      // Table 0 and a missing number are not relayed; the events of one client are
      // handled in order, so only the later ones arrive.
      sender.emit('cart_updated', { table_number: 0, cart });
      sender.emit('checkout', {});
      sender.emit('cart_updated', { table_number: 5, cart });
      sender.emit('cart_updated', { table_number: 6 });
      sender.emit('checkout', { table_number: 3 });

      const expected = [
        { table_number: 5, cart },
        { table_number: 6, cart: [] },
        { table_number: 3, status: 'available' },
      ];
      for (const seen of [atSender, atOther]) await waitUntil(() => seen.length >= expected.length);
      await sleep(100);
      assert.deepEqual(atSender, expected);
      assert.deepEqual(atOther, expected);
    });

    test('a malformed cart_updated gets the error acknowledgement and the connection stays usable', async () => {
      const socket = open(mode.transports);
      await greeted(socket, mode);

      for (const bad of ['not an object', 5, [{ table_number: 5 }]]) {
        const answer = await socket.timeout(EVENT_TIMEOUT_MS).emitWithAck('cart_updated', bad);
        assert.equal(typeof answer.error, 'string', JSON.stringify(answer));
        assert.deepEqual(Object.keys(answer), ['error']);
        await server.waitForLine(new RegExp(`^SocketIO Error: ${escape(answer.error)}$`));
      }
      assert.ok(socket.connected);
      const relayed = next(socket, 'table_updated');
      socket.emit('cart_updated', { table_number: 9 });
      assert.deepEqual(await relayed, { table_number: 9, cart: [] });
    });

    test('a client without a valid session cannot connect', async () => {
      // The admin's signature under a payload it was not made for.
      const [name, value] = cookie.split(';')[0].split('=');
      const payload = Buffer.from(JSON.stringify({ username: 'admin', permissions: {} })).toString('base64url');
      const forged = `${name}=${payload}.${value.split('.').pop()}`;
      for (const options of [{ withCookie: false }, { cookieHeader: forged }, { cookieHeader: 'session=garbage' }]) {
        const socket = open(mode.transports, options);
        const greetings = record(socket, 'connection_established');
        const err = await next(socket, 'connect_error');
        assert.ok(err instanceof Error);
        assert.equal(socket.connected, false);
        await sleep(100);
        assert.deepEqual(greetings, []);
        assert.equal(socket.id, undefined);
      }
      assert.ok(!server.output().some((l) => l.startsWith('Client connected: undefined')));
    });
  });
}

test('a session of a user who no longer exists is refused', async () => {
  const visitor = client(server);
  await server.sql(
    "INSERT INTO `user` (username, password, created_at) SELECT 'leaver', password, NOW() FROM `user` WHERE username = 'admin'",
  );
  const res = await visitor.login('leaver', 'admin-test-pass');
  assert.equal(res.status, 302);
  const leaverCookie = visitor.jar.header();
  const before = open(['websocket'], { cookieHeader: leaverCookie });
  await next(before, 'connection_established');

  await server.sql("DELETE FROM `user` WHERE username = 'leaver'");
  const afterDeletion = open(['polling'], { cookieHeader: leaverCookie });
  await next(afterDeletion, 'connect_error');
});

test('the handshake announces the ping interval and timeout in milliseconds', async () => {
  const socket = open(['polling']);
  const handshake = await next(socket.io.engine, 'handshake');
  assert.equal(handshake.pingInterval, 2500000);
  assert.equal(handshake.pingTimeout, 5000000);

  const res = await fetch(`${server.baseUrl}/socket.io/?EIO=4&transport=polling`, { headers: { cookie } });
  const body = await res.text();
  assert.equal(body[0], '0');
  const announced = JSON.parse(body.slice(1));
  assert.equal(announced.pingInterval, 2500000);
  assert.equal(announced.pingTimeout, 5000000);
  assert.deepEqual(announced.upgrades, ['websocket']);
});

test('a handshake without the session of an existing user gets no Engine.IO session, and no line each', async () => {
  const visitor = client(server);
  await server.sql(
    "INSERT INTO `user` (username, password, created_at) SELECT 'ghost', password, NOW() FROM `user` WHERE username = 'admin'",
  );
  assert.equal((await visitor.login('ghost', 'admin-test-pass')).status, 302);
  const ghostCookie = visitor.jar.header();
  await server.sql("DELETE FROM `user` WHERE username = 'ghost'");
  // A signed cookie of nobody: what a failed sign-in leaves (its flash).
  const anonymous = client(server);
  await anonymous.login('nobody', 'wrong');
  const [name, value] = cookie.split(';')[0].split('=');
  const payload = Buffer.from(JSON.stringify({ username: 'admin', user_id: 1 })).toString('base64url');

  const base = `${server.baseUrl}/socket.io/?EIO=4&transport=polling`;
  const from = server.output().length;
  const cases = [
    { name: 'no cookie', headers: {} },
    { name: 'a cookie that does not verify', headers: { cookie: `${name}=${payload}.${value.split('.').pop()}` } },
    { name: 'garbage', headers: { cookie: 'session=garbage' } },
    { name: 'a signed session of nobody', headers: { cookie: anonymous.jar.header() } },
    { name: 'the session of a deleted user', headers: { cookie: ghostCookie } },
  ];
  for (const c of cases) {
    for (let i = 0; i < 20; i++) {
      const res = await fetch(base, { headers: c.headers });
      assert.equal(res.status, 403, c.name);
      assert.deepEqual(await res.json(), { code: 4, message: 'Forbidden' }, c.name);
    }
  }
  await sleep(200);
  const lines = server.output().slice(from);
  assert.ok(!lines.some((l) => /handshake over/.test(l)), lines.join('\n'));
  assert.ok(lines.length < 10, `${lines.length} console lines for 100 refused handshakes`);
  // The signed-in user still gets one.
  const own = await fetch(base, { headers: { cookie } });
  assert.equal(own.status, 200);
  assert.match(await own.text(), /^0\{"sid"/);
});

test('a page of another origin reaches the hub over no transport', async () => {
  const base = `${server.baseUrl}/socket.io/?EIO=4&transport=polling`;
  const poll = (origin) => fetch(base, { headers: origin ? { origin, cookie } : { cookie } });
  const own = await poll(`http://127.0.0.1:${server.port}`);
  assert.equal(own.status, 200);
  assert.equal(own.headers.get('access-control-allow-origin'), `http://127.0.0.1:${server.port}`);
  assert.equal(own.headers.get('access-control-allow-credentials'), 'true');

  // Polling: another host, another port of this one, or a secure page of this
  // host and port (this server speaks plain HTTP) gets no handshake ...
  for (const origin of ['http://evil.example', `http://127.0.0.1:${server.port + 1}`, `https://127.0.0.1:${server.port}`]) {
    const foreign = await poll(origin);
    assert.equal(foreign.status, 403, origin);
    assert.deepEqual(await foreign.json(), { code: 4, message: 'Forbidden' });
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  }
  // ... and cannot connect on a session it learnt of.
  const open = (await (await poll()).text()).slice(1);
  const { sid } = JSON.parse(open);
  const post = (origin) =>
    fetch(`${base}&sid=${sid}`, { method: 'POST', body: '40', headers: { cookie, ...(origin ? { origin } : {}) } });
  assert.equal((await post(`http://127.0.0.1:${server.port + 1}`)).status, 403);
  await sleep(200);
  assert.ok(!server.output().some((l) => l.includes(`connected on engine ${sid}`)));
  assert.equal((await post()).status, 200);
  assert.match(await (await fetch(`${base}&sid=${sid}`, { headers: { cookie } })).text(), /^40\{"sid"/);

  // WebSocket: the upgrade is refused outright.
  const socket = io(server.baseUrl, {
    transports: ['websocket'],
    extraHeaders: { cookie, origin: 'http://evil.example' },
    reconnection: false,
    forceNew: true,
  });
  sockets.add(socket);
  await next(socket, 'connect_error');
  assert.equal(socket.connected, false);
});

test('a cart saved over HTTP reaches polling and WebSocket clients as its two table_updated, in order', async () => {
  await server.sql("INSERT INTO supplier (name) VALUES ('S')");
  await server.sql("INSERT INTO category (name) VALUES ('C')");
  await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax,
                          is_ingredient, product_type, stock_quantity, min_stock, unit)
     SELECT 'RT-1', 'قهوة', c.id, s.id, 5, 12.5, 0, 0, 'each', 100, 0, 'cup'
     FROM category c, supplier s WHERE c.name = 'C' AND s.name = 'S'`,
  );
  const listeners = [open(['polling']), open(['websocket']), open(['polling', 'websocket'])];
  await Promise.all(listeners.map((s) => next(s, 'connection_established')));
  const seen = listeners.map((s) => {
    const events = [];
    s.on('table_updated', (d) => events.push(['table_updated', d]));
    s.on('table_status_update', (d) => events.push(['table_status_update', d]));
    return events;
  });

  const visitor = client(server);
  await visitor.login('admin', 'admin-test-pass');
  const res = await visitor.postJson('/save_cart/4', { cart: [{ product_name: 'قهوة', quantity: 2 }] });
  assert.equal(res.status, 200, res.text);

  const [{ id }] = await server.sql("SELECT id FROM product WHERE code = 'RT-1'");
  const line = { product_id: id, product_name: 'قهوة', quantity: 2, price: 12.5 };
  const expected = [
    ['table_updated', { table_number: 4, cart: [{ ...line, total: 25 }], total: 25, revision: 1 }],
    ['table_updated', { table_number: 4, status: 'occupied', cart: [line], revision: 1 }],
    ['table_status_update', { table_number: 4, status: 'occupied', revision: 1 }],
  ];
  await waitUntil(() => seen.every((e) => e.length >= expected.length));
  for (const events of seen) assert.deepEqual(events, expected);
});
