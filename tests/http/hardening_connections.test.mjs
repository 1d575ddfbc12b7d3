// Connections a hostile neighbour opens and holds: under a low open-file limit the
// server keeps accepting, turns away what one address has in excess, and serves
// the other addresses meanwhile; when every seat is taken, a new address still gets in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { client, keptAliveClient, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { conversation, exchange, heldBodies, idleConnections, parseAnswer } from '../lib/raw_http.mjs';

const OPEN_FILES = 200;
const PER_ADDRESS = 100;

let server;

before(async () => {
  server = await startServer({
    openFiles: OPEN_FILES,
    // Every body of the address within its share: none of them gives way.
    env: { POS_MAX_CONNECTIONS_PER_ADDRESS: String(PER_ADDRESS), POS_BODIES_PER_CLIENT: String(PER_ADDRESS) },
  });
});

after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `count` connections from `from`, kept open: half idle, half stopped inside a request line.
async function holdConnections(count, from) {
  const sockets = [];
  await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: from });
    sockets.push(sock);
    sock.on('error', () => {});
    sock.on('close', resolve);
    sock.on('connect', () => {
      if (i % 2) sock.write('GET /login HT');
      resolve();
    });
  })));
  await sleep(500); // the server takes them, or turns them away
  return () => sockets.forEach((s) => s.destroy());
}

// Answers take a fraction of a second on a quiet machine; a connection kept out waits
// for ever, as the connections holding the seats are never let go meanwhile.
const CEILING_SECONDS = 30;

const signIn = (from) => client(server, { from }).login('admin', 'admin-test-pass');

test('more connections than the open files allow, then let go: a sign-in is answered without a restart', async () => {
  const releases = [];
  for (const from of ['127.0.0.1', '127.0.0.3', '127.0.0.4']) releases.push(await holdConnections(PER_ADDRESS, from));
  releases.forEach((release) => release());
  const res = await withinSeconds(signIn('127.0.0.1'), CEILING_SECONDS, 'the sign-in');
  assert.equal(res.status, 302);
});

// Connections opened one after the other from `from`, each doing nothing (silent or
// stopped inside a request line); `closed` lists the indexes the server closed.
async function openInTurn(count, from) {
  const sockets = [];
  const closed = [];
  for (let i = 0; i < count; i++) {
    await new Promise((resolve) => {
      const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: from });
      sockets.push(sock);
      sock.on('error', () => {});
      sock.on('close', () => {
        closed.push(i);
        resolve();
      });
      sock.on('connect', () => {
        if (i % 2) sock.write('GET /login HT');
        resolve();
      });
    });
  }
  await sleep(500);
  return { closed, release: () => sockets.forEach((s) => s.destroy()) };
}

test('one address past its share closes its own oldest idle connections; with none idle it is turned away', async () => {
  const neighbour = await openInTurn(10, '127.0.0.2');
  const crowd = await openInTurn(PER_ADDRESS + 20, '127.0.0.1');
  try {
    await waitUntil(() => crowd.closed.length >= 20);
    assert.deepEqual(crowd.closed.sort((x, y) => x - y), Array.from({ length: 20 }, (_, i) => i));
    assert.deepEqual(neighbour.closed, [], 'another address gave way');
  } finally {
    crowd.release();
    neighbour.release();
  }
  await sleep(300);

  // Every seat of the address busy receiving a signed-in body: the next one is turned away.
  const cookie = (await signedIn(client, server)).jar.header();
  const busy = [];
  for (let i = 0; i < PER_ADDRESS; i++) {
    const talk = conversation(server.port, { timeoutMs: 2 * CEILING_SECONDS * 1000 });
    talk.send(`POST /save_cart/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ${cookie}\r\n` +
      'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"cart":');
    busy.push(talk);
  }
  try {
    await sleep(300);
    const extra = await exchange(server.port, [], { timeoutMs: CEILING_SECONDS * 1000 });
    assert.equal(parseAnswer(extra.text).status, 503, extra.text);
    assert.ok(extra.closed, 'the connection stayed open');
    const other = await withinSeconds(signIn('127.0.0.2'), CEILING_SECONDS, 'the sign-in from another address');
    assert.equal(other.status, 302);
    await server.waitForLine(/^Connections turned away \(too many from one address, or every seat busy\): \d+$/);
  } finally {
    busy.forEach((talk) => talk.end());
  }
  await sleep(300);
  assert.equal((await withinSeconds(signIn('127.0.0.1'), CEILING_SECONDS, 'the sign-in once let go')).status, 302);
});

describe('every seat taken by idle connections of a few addresses', () => {
  const ALL = 64;
  let full;

  before(async () => {
    full = await startServer({
      env: { POS_MAX_CONNECTIONS: String(ALL), POS_MAX_CONNECTIONS_PER_ADDRESS: String(ALL / 4) },
    });
  });

  after(() => full?.stop());

  test('a new address signs in within a few seconds, again and again', async () => {
    // Each address more than its share, every one closed opened again.
    const floods = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']
      .map((from) => idleConnections(full.port, from, ALL / 4 + 4));
    try {
      await sleep(500);
      for (let i = 0; i < 3; i++) {
        const res = await withinSeconds(client(full, { from: '127.0.0.6' }).login('admin', 'admin-test-pass'),
          CEILING_SECONDS, `sign-in ${i + 1}`);
        assert.equal(res.status, 302, `sign-in ${i + 1}`);
      }
    } finally {
      floods.forEach((flood) => flood.stop());
    }
  });
});

describe('one account holding bodies on every seat from several addresses', () => {
  const ALL = 64;
  const SHARE = 4;
  let full;
  let flooder;
  let admin;

  before(async () => {
    // Bodies that never stall within the test: only the share makes them give way.
    full = await startServer({
      env: {
        POS_MAX_CONNECTIONS: String(ALL),
        POS_MAX_CONNECTIONS_PER_ADDRESS: String(ALL / 4),
        POS_BODIES_PER_CLIENT: String(SHARE),
        POS_BODY_STALL_SECONDS: '600',
      },
    });
    admin = await signedIn(client, full);
    const catalogue = await seedCatalogue(full);
    await addProduct(full, catalogue, { name: 'Seat tea', price: 5, stock: 1000 });
    flooder = await userWithFlags(client, full, admin, 'flooder', ['can_access_tables_section']);
  });

  after(() => full?.stop());

  test('a till signs in and saves on new connections, again and again; another keeps its connection', async () => {
    const kept = keptAliveClient(full, { from: '127.0.0.8', cookie: admin.jar.header() });
    const keptSave = (quantity) => kept.postJson('/save_cart/4', { cart: [{ product_name: 'Seat tea', quantity }] });
    assert.equal((await keptSave(1)).status, 200);
    // A quarter of the seats from each of four addresses, each a cart save of 8 KiB
    // with half of it sent; every one closed is opened again.
    const floods = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'].map((from) =>
      heldBodies(full.port, from, ALL / 4, { path: '/save_cart/7', cookie: flooder.jar.header(), reopenMs: 20 }));
    try {
      await sleep(1000);
      for (let i = 1; i <= 3; i++) {
        const till = client(full, { from: '127.0.0.9' });
        const signIn = await withinSeconds(till.login('admin', 'admin-test-pass'), 30, `sign-in ${i}`);
        assert.equal(signIn.status, 302, `sign-in ${i}`);
        const saved = await withinSeconds(till.postJson('/save_cart/3', { cart: [{ product_name: 'Seat tea', quantity: i }] }),
          30, `save ${i}`);
        assert.equal(saved.status, 200, `save ${i}: ${saved.text}`);
        // The kept-alive till's idle connection gave way to nobody.
        assert.deepEqual(await withinSeconds(keptSave(i + 1), 30, `kept-alive save ${i}`), { status: 200, reused: true });
      }
      // The account kept its share of bodies and gave up the rest, to the till and to itself.
      assert.ok(floods.reduce((n, f) => n + f.opened(), 0) > ALL, 'no connection of the account gave way');
    } finally {
      floods.forEach((flood) => flood.stop());
      kept.close();
    }
  });
});

describe('connections that stop half-way', () => {
  let slow;
  let cookie;

  before(async () => {
    slow = await startServer({ env: { POS_HEAD_SECONDS: '1', POS_BODY_STALL_SECONDS: '1' } });
    cookie = (await signedIn(client, slow)).jar.header();
  });

  after(() => slow?.stop());

  const request = () => `GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
  // A request that was begun is answered 408 before its connection closes; one that
  // sent nothing has nothing to answer.
  const cases = [
    { name: 'never a byte', send: [], closed: true },
    { name: 'a request head stopped half-way', send: ['GET /login HTTP/1.1\r\nHost: 1'], closed: true, status: 408 },
    {
      name: 'a second request head stopped half-way',
      send: [request(), 'GET /login HT'],
      closed: true,
      status: 408,
      after: 200,
    },
    {
      name: 'a body stopped half-way',
      send: ['POST /login HTTP/1.1\r\nHost: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n' +
        'Content-Length: 100\r\n\r\nusername=adm'],
      closed: true,
      status: 408,
    },
    // Seats are free: a kept-alive connection stays its usual time.
    { name: 'kept alive after an answer', send: [request()], closed: false, after: 200 },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.closed ? `closed${c.status ? `, answered ${c.status}` : ''}` : 'kept open'}`, async () => {
      // A close is waited for with a long ceiling; staying open, for four times the limits.
      const talk = conversation(slow.port, { timeoutMs: c.closed ? CEILING_SECONDS * 1000 : 4000 });
      for (const chunk of c.send) {
        talk.send(chunk);
        await sleep(100);
      }
      assert.equal(await talk.closed, c.closed);
      const text = talk.received().toString('latin1');
      const answers = [...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => Number(m[1]));
      assert.deepEqual(answers, [c.after, c.status].filter(Boolean), text);
      if (c.status) assert.match(text.slice(text.lastIndexOf('HTTP/1.1')), /\r\nConnection: close\r\n/i);
      talk.end();
    });
  }

  // Sends `text` a piece every `everyMs` until the server closes; its answer.
  async function trickle(text, { piece = 100, everyMs = 250 } = {}) {
    const talk = conversation(slow.port, { timeoutMs: 120_000 });
    let sent = 0;
    const timer = setInterval(() => {
      if (sent >= text.length) return;
      talk.send(text.slice(sent, sent + piece));
      sent += piece;
    }, everyMs);
    try {
      assert.ok(await talk.closed, 'still open');
    } finally {
      clearInterval(timer);
      talk.end();
    }
    return parseAnswer(talk.received().toString('latin1'));
  }

  // At 400 bytes a second each would take 15 s or more to arrive whole.
  const post = (path, type, body, extra = []) => [`POST ${path} HTTP/1.1`, 'Host: 127.0.0.1', `Content-Type: ${type}`,
    ...extra, `Content-Length: ${Buffer.byteLength(body)}`, '', body].join('\r\n');
  const slowSenders = [
    {
      name: 'a cart save',
      text: () => post('/save_cart/3', 'application/json',
        JSON.stringify({ cart: [{ product_name: 'x'.repeat(6000), quantity: 1 }] }), [`Cookie: ${cookie}`]),
    },
    {
      name: 'a sign-in',
      text: () => post('/login', 'application/x-www-form-urlencoded',
        `username=admin&password=admin-test-pass&pad=${'x'.repeat(6000)}`),
    },
    { name: 'a request head', text: () => `GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${'x'.repeat(6000)}\r\n\r\n` },
  ];
  for (const c of slowSenders) {
    test(`${c.name} sent at 400 bytes a second is answered 408 and closed`, async () => {
      const answer = await trickle(c.text());
      assert.equal(answer.status, 408, JSON.stringify(answer));
      assert.equal(answer.headers.connection, 'close');
      assert.equal(answer.body, 'Request Timeout');
    });
  }
});
