// JSON nested far deeper than any page sends, from a signed-in user without
// flags: over HTTP bodies and over both real-time transports. Each must be refused
// without writing anything, and the server must go on answering.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { seedCatalogue, addProduct, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { clientFrame, conversation, upgradeRequest } from '../lib/raw_http.mjs';

// Deep enough to run any per-level recursion past the end of a thread's stack.
const LEVELS = 200_000;
const deep = (levels = LEVELS) => '['.repeat(levels) + ']'.repeat(levels);
// A request body other than an upload is held to 256 KiB: as deep as fits in it.
const BODY_LEVELS = Math.floor((256 * 1024 - 256) / 2);

let server;
let admin;
let plain; // signed in, no flags
let catalogue;
let productId;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  plain = await userWithFlags(client, server, admin, 'plain', []);
  catalogue = await seedCatalogue(server);
  productId = await addProduct(server, catalogue, { name: 'Flour', stock: 5 });
});

after(() => server?.stop());

async function stillServing() {
  const res = await fetch(`${server.baseUrl}/login`);
  assert.equal(res.status, 200, 'the server stopped answering');
}

async function nothingWritten() {
  assert.deepEqual(await server.sql('SELECT COUNT(*) AS n FROM purchase'), [{ n: 0 }]);
  assert.deepEqual(await server.sql('SELECT COUNT(*) AS n FROM cart_item'), [{ n: 0 }]);
  assert.equal(await stockOf(server, productId), 5);
}

const invoice = (products) =>
  `{"invoice_number":"INV-1","supplier_id":${catalogue.supplierId},"subtotal":1,"tax":0,"total":1,"products":${products}}`;

test('a deep JSON body gets the route\'s own 400 refusal and writes nothing', async () => {
  const cases = [
    // The line names no product: its code used to be written out into the answer.
    { name: 'save_purchase', who: () => plain, path: '/save_purchase',
      body: () => invoice(`[{"id":999999,"name":"x","quantity":1,"price":1,"code":${deep(BODY_LEVELS)}}]`) },
    // The cart used to be copied whole.
    { name: 'checkout_american', who: () => admin, path: '/checkout_american', body: () => `{"cart":${deep(BODY_LEVELS)}}` },
    { name: 'save_cart', who: () => admin, path: '/save_cart/1', body: () => `{"cart":${deep(BODY_LEVELS)}}` },
    // Just past the limit is refused as surely as far past it.
    { name: 'save_purchase, 65 levels', who: () => plain, path: '/save_purchase', body: () => invoice(deep(64)) },
  ];
  for (const c of cases) {
    const res = await c.who().request('POST', c.path, { body: c.body(), headers: { 'content-type': 'application/json' } });
    assert.equal(res.status, 400, `${c.name}: ${res.text.slice(0, 200)}`);
    assert.equal(typeof res.json().error, 'string', c.name);
    await stillServing();
    await nothingWritten();
  }
});

test('a body at the depth limit is read as usual', async () => {
  // 64 levels: the body object, then 63 nested lists in a member the route ignores.
  const lines = `[{"id":${productId},"name":"Flour","quantity":2,"price":1,"code":"F"}]`;
  const body = `${invoice(lines).slice(0, -1)},"extra":${deep(63)}}`;
  const res = await plain.request('POST', '/save_purchase', { body, headers: { 'content-type': 'application/json' } });
  assert.equal(res.status, 200, res.text);
  assert.equal(await stockOf(server, productId), 7);
  await server.sql('DELETE FROM purchase_item');
  await server.sql('DELETE FROM purchase');
  await server.sql('UPDATE product SET stock_quantity = 5 WHERE id = ?', [productId]);
});

test('JSON sent under another media type is no JSON body', async () => {
  const body = invoice(`[{"id":${productId},"name":"Flour","quantity":2,"price":1,"code":"F"}]`);
  for (const type of ['text/plain; x=json', 'text/plain', 'application/jsonx']) {
    const res = await plain.request('POST', '/save_purchase', { body, headers: { 'content-type': type } });
    assert.deepEqual([res.status, res.json()], [400, { error: 'The request body must be sent as application/json' }], type);
  }
  await nothingWritten();
});

// The Engine.IO session id of a polling handshake.
async function pollingSession(cookie) {
  const res = await fetch(`${server.baseUrl}/socket.io/?EIO=4&transport=polling`, { headers: { cookie } });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return JSON.parse(text.slice(1)).sid;
}

test('a deep Socket.IO event over polling closes that connection', async () => {
  const cookie = plain.jar.header();
  const sid = await pollingSession(cookie);
  const url = `${server.baseUrl}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
  const post = (text) => fetch(url, { method: 'POST', body: text, headers: { cookie, 'content-type': 'text/plain' } });
  assert.equal((await post('40')).status, 200);
  assert.match(await (await fetch(url, { headers: { cookie } })).text(), /^40\{"sid":/);

  await post(`42["table_updated",${deep()}]`);
  const poll = await fetch(url, { headers: { cookie } });
  const answer = await poll.text();
  // Closed: either the close packet on the held poll, or the session is gone.
  assert.ok(poll.status === 400 || answer === '1', `${poll.status} ${answer}`);
  await server.waitForLine(/malformed packet/);
  await stillServing();
  await nothingWritten();
});

test('a deep Socket.IO event over WebSocket closes that connection', async () => {
  const c = conversation(server.port, { timeoutMs: 10_000 });
  c.send(upgradeRequest(server.port, { cookie: plain.jar.header() }));
  await c.waitFor('"maxPayload"');
  c.send(clientFrame('40'));
  await c.waitFor('40{"sid"');
  c.send(clientFrame(`42["table_updated",${deep()}]`));
  assert.equal(await c.closed, true, 'the connection stayed open');
  await stillServing();
  await nothingWritten();
});
