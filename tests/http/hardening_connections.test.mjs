// Connections a hostile neighbour opens and holds: under a low open-file limit the
// server keeps accepting, turns away what one address has in excess, and serves
// the other addresses meanwhile.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { client, startServer } from '../lib/harness.mjs';
import { exchange, parseAnswer } from '../lib/raw_http.mjs';

const OPEN_FILES = 200;
const PER_ADDRESS = 100;

let server;

before(async () => {
  server = await startServer({
    openFiles: OPEN_FILES,
    env: { POS_MAX_CONNECTIONS_PER_ADDRESS: String(PER_ADDRESS) },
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

function withinSeconds(promise, seconds, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const signIn = (from) => client(server, { from }).login('admin', 'admin-test-pass');

test('more connections than the open files allow, then let go: a sign-in is answered without a restart', async () => {
  const releases = [];
  for (const from of ['127.0.0.1', '127.0.0.3', '127.0.0.4']) releases.push(await holdConnections(PER_ADDRESS, from));
  releases.forEach((release) => release());
  const res = await withinSeconds(signIn('127.0.0.1'), 5, 'the sign-in');
  assert.equal(res.status, 302);
});

test('one address past its share is turned away at once; another address signs in meanwhile', async () => {
  const release = await holdConnections(PER_ADDRESS + 20, '127.0.0.1');
  try {
    const extra = await exchange(server.port, [], { timeoutMs: 5000 });
    assert.equal(parseAnswer(extra.text).status, 503, extra.text);
    assert.ok(extra.closed, 'the connection stayed open');
    const other = await withinSeconds(signIn('127.0.0.2'), 5, 'the sign-in from another address');
    assert.equal(other.status, 302);
    await server.waitForLine(/^Connections turned away \(too many open, in all or from one address\): \d+$/);
  } finally {
    release();
  }
  await sleep(300);
  assert.equal((await withinSeconds(signIn('127.0.0.1'), 5, 'the sign-in once let go')).status, 302);
});
