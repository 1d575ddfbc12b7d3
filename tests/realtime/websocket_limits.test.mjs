// The WebSocket transport under hostile use, over raw sockets: who may upgrade, and
// what a frame that declares more than the announced maxPayload costs the server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { clientFrame, conversation, exchange, parseAnswer, residentKiB, upgradeRequest } from '../lib/raw_http.mjs';

const GiB = 2 ** 30;
const MAX_PAYLOAD = 1_000_000; // announced in the handshake

let server;
let cookie;

before(async () => {
  server = await startServer();
  const visitor = client(server);
  assert.equal((await visitor.login('admin', 'admin-test-pass')).status, 302);
  cookie = visitor.jar.header();
});

after(() => server?.stop());

// The close frame the server sends: 0x88, length 2, then the code.
function closeCode(bytes) {
  const at = bytes.indexOf(Buffer.from([0x88, 0x02]));
  return at < 0 ? undefined : bytes.readUInt16BE(at + 2);
}

async function upgraded() {
  const c = conversation(server.port);
  c.send(upgradeRequest(server.port, { cookie }));
  await c.waitFor('"maxPayload":1000000');
  assert.match(c.received().toString('latin1'), /^HTTP\/1\.1 101 /);
  return c;
}

test('an upgrade without a valid session or from another origin is refused before any frame is read', async () => {
  const visitor = client(server);
  await server.sql(
    "INSERT INTO `user` (username, password, created_at) SELECT 'gone', password, NOW() FROM `user` WHERE username = 'admin'",
  );
  await visitor.login('gone', 'admin-test-pass');
  const goneCookie = visitor.jar.header();
  await server.sql("DELETE FROM `user` WHERE username = 'gone'");

  const cases = [
    { name: 'no cookie', options: {} },
    { name: 'a cookie that does not verify', options: { cookie: 'session=eyJ1c2VybmFtZSI6ImFkbWluIn0.forged' } },
    { name: 'the session of a deleted user', options: { cookie: goneCookie } },
    { name: 'a page of another port', options: { cookie, origin: 'http://127.0.0.1:1' } },
    { name: 'a page of another host', options: { cookie, origin: 'http://evil.example' } },
  ];
  const before = residentKiB(server.process.pid);
  for (const { name, options } of cases) {
    // The frame header rides in the same packet as the request: it must never be read.
    const run = await exchange(server.port, [
      Buffer.concat([Buffer.from(upgradeRequest(server.port, options)), clientFrame('', { declared: GiB })]),
    ]);
    const answer = parseAnswer(run.text);
    assert.equal(answer.status, 403, `${name}: ${run.text}`);
    assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8', name);
    assert.ok(run.closed, `${name}: the connection stays open`);
  }
  assert.ok(residentKiB(server.process.pid) - before < 8 * 1024);
});

test('a frame declaring 1 GiB closes the connection without taking the memory', async () => {
  const before = residentKiB(server.process.pid);
  const connections = await Promise.all([1, 2, 3, 4].map(() => upgraded()));
  for (const c of connections) c.send(clientFrame('4', { declared: GiB }));
  for (const c of connections) {
    assert.equal(await c.closed, true, 'the server kept the connection');
    assert.equal(closeCode(c.received()), 1009);
  }
  const grown = residentKiB(server.process.pid) - before;
  assert.ok(grown < 8 * 1024, `resident memory grew by ${grown} KiB`);
  await server.waitForLine(/^websocket closed: message too big$/);
});

test('a message whose fragments add up to more than maxPayload is refused at the fragment that passes it', async () => {
  const c = await upgraded();
  // The framing works for a well-formed client: a Socket.IO connect is answered.
  c.send(clientFrame('40'));
  await c.waitFor('40{"sid"');

  const part = Buffer.alloc(MAX_PAYLOAD / 2 + 1, 'a');
  c.send(clientFrame(Buffer.concat([Buffer.from('4'), part]), { fin: false }));
  c.send(clientFrame('', { opcode: 0x0, declared: part.length }));
  assert.equal(await c.closed, true);
  assert.equal(closeCode(c.received()), 1009);
});
