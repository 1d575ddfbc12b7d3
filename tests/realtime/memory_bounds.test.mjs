// Each real-time connection is bounded: a client that does not read what it is sent,
// or floods, is disconnected and its queues freed; handshakes that never connect stay cheap;
// one user holds a bounded number of connections, connected or waiting;
// a slow screen never holds up the others; the console never carries packets.
// Every flood runs over loopback with a fixed amount of traffic, and the server's
// resident memory afterwards stays within a few MB of where it started.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { client, startServer, waitUntil } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { openScreen } from '../lib/realtime_screens.mjs';
import { clientFrame, residentKiB, upgradeRequest } from '../lib/raw_http.mjs';

const FEW_MB_KIB = 8 * 1024;
const WAIT_MS = 30_000; // a ceiling: answers come within milliseconds on a quiet machine

let server;
let admin;
let clerk; // signed in, no flag at all

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  clerk = await userWithFlags(client, server, admin, 'clerk', []);
  // Warm up every thread and allocator arena once, so the figures below compare
  // like with like.
  const screens = await Promise.all([1, 2, 3].map(() => screen(admin)));
  for (let i = 0; i < 20; i++) await emitWithAck(screens[0].socket, 'cart_updated', { table_number: 1, cart: 'w'.repeat(50_000) });
  for (const s of screens) s.socket.disconnect();
});

after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function settledResidentKiB() {
  await sleep(300);
  return residentKiB(server.process.pid);
}

const screen = (visitor) => openScreen(server, visitor, ['websocket']);
// The table numbers of the table_updated a screen received, in order.
const relayedTables = (s) => s.seen.filter(([e]) => e === 'table_updated').map(([, data]) => data.table_number);

function emitWithAck(socket, event, data) {
  return socket.timeout(WAIT_MS).emitWithAck(event, data);
}

/**
 * A hand-driven WebSocket of `visitor`, connected to the default namespace. It can
 * stop reading (`pause`), write raw bytes (`write`, resolving once the bytes are
 * handed to the kernel or the socket failed) and tell whether the server closed
 * the connection within a while once it reads again (`closedByServer`).
 */
async function rawSocket(visitor) {
  const sock = net.connect({ host: '127.0.0.1', port: server.port });
  let text = '';
  let ended = false;
  const waiters = new Set();
  const wake = () => waiters.forEach((w) => w());
  sock.on('data', (d) => {
    if (text.length < 100_000) text += d.toString('latin1');
    wake();
  });
  for (const e of ['end', 'close', 'error']) sock.on(e, () => { ended = true; wake(); });
  const until = (check) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => { waiters.delete(w); reject(new Error(`waited in vain; got ${text.slice(0, 300)}`)); }, WAIT_MS);
    const w = () => {
      const v = check();
      if (v) { clearTimeout(timer); waiters.delete(w); resolve(v); }
    };
    waiters.add(w);
    w();
  });
  await new Promise((r) => sock.once('connect', r));
  sock.write(upgradeRequest(server.port, { cookie: visitor.jar.header() }));
  await until(() => text.includes('"maxPayload"'));
  sock.write(clientFrame('40'));
  await until(() => text.includes('40{"sid"'));
  return {
    pause: () => sock.pause(),
    write: (chunk) => new Promise((resolve) => {
      if (ended || sock.destroyed) return resolve(false);
      sock.write(chunk, (err) => resolve(!err));
    }),
    async closedByServer() {
      sock.resume();
      try {
        return await until(() => ended);
      } catch {
        return false;
      } finally {
        sock.destroy();
      }
    },
  };
}

async function flood(raw, frame, count, batch = 1000) {
  const chunk = Buffer.concat(Array.from({ length: batch }, () => frame));
  for (let sent = 0; sent < count; sent += batch) {
    if (!(await raw.write(chunk))) return sent;
  }
  return count;
}

function newLines(from) {
  return server.output().slice(from);
}

test('a WebSocket client sending pings without reading the pongs is closed and costs nothing lasting', async () => {
  const start = await settledResidentKiB();
  const raw = await rawSocket(admin);
  raw.pause();
  // 300,000 pings of 125 bytes (40 MB); the kernel takes some 10 MB of pongs.
  await flood(raw, clientFrame(Buffer.alloc(125, 'p'), { opcode: 0x9 }), 300_000);
  const grown = (await settledResidentKiB()) - start;
  assert.equal(await raw.closedByServer(), true, 'the server kept the connection');
  assert.ok(grown < FEW_MB_KIB, `resident memory grew by ${grown} KiB`);
});

test('a flagless user flooding events is closed; the console carries no packet', async () => {
  const start = await settledResidentKiB();
  const from = server.output().length;
  const raw = await rawSocket(clerk);
  const marker = 'FLOODMARK';
  const event = `42${JSON.stringify(['cart_updated', { table_number: 1, cart: marker + 'x'.repeat(1000) }])}`;
  // 30,000 events of 1 KB, never read back.
  await flood(raw, clientFrame(event), 30_000, 200);
  const grown = (await settledResidentKiB()) - start;
  assert.equal(await raw.closedByServer(), true, 'the server kept the connection');
  assert.ok(grown < FEW_MB_KIB, `resident memory grew by ${grown} KiB`);

  const lines = newLines(from);
  assert.ok(lines.some((l) => /closed \(input queue full\)/.test(l)), lines.slice(-5).join('\n'));
  assert.equal(lines.filter((l) => l.includes(marker)).length, 0, 'packet data in the console');
  assert.ok(lines.every((l) => l.length < 300), 'a console line over 300 characters');
  // One line per event at most, and the flood was cut short.
  assert.ok(lines.length < 2_000, `${lines.length} console lines`);
});

test('handshakes that do not connect cost a small fixed amount: input before connecting is bounded', async () => {
  const start = await settledResidentKiB();
  const base = `${server.baseUrl}/socket.io/?EIO=4&transport=polling`;
  const headers = { cookie: clerk.jar.header() };
  // 740 KB of events, within the announced maxPayload (1 MB) of a connected client.
  const body = Array.from({ length: 20_000 }, () => '42["cart_updated",{"table_number":1}]').join('\x1e');
  const answers = await Promise.all(Array.from({ length: 32 }, async () => {
    const open = await (await fetch(base, { headers })).text();
    const { sid } = JSON.parse(open.slice(1));
    const posted = await fetch(`${base}&sid=${sid}`, { method: 'POST', body, headers: { ...headers, 'content-type': 'text/plain' } });
    await posted.arrayBuffer();
    const after = await fetch(`${base}&sid=${sid}`, { headers });
    return { posted: posted.status, after: after.status, afterBody: await after.text() };
  }));
  for (const a of answers) {
    assert.equal(a.posted, 413);
    assert.equal(a.after, 400, a.afterBody);
    assert.equal(JSON.parse(a.afterBody).code, 1, 'the session is gone');
  }
  const grown = (await settledResidentKiB()) - start;
  assert.ok(grown < FEW_MB_KIB, `resident memory grew by ${grown} KiB`);

  // A handshake that speaks as a client would still connects.
  const open = await (await fetch(base, { headers })).text();
  const { sid } = JSON.parse(open.slice(1));
  assert.equal((await fetch(`${base}&sid=${sid}`, { method: 'POST', body: '40', headers })).status, 200);
  assert.match(await (await fetch(`${base}&sid=${sid}`, { headers })).text(), /^40\{"sid"/);
});

test('broadcasts reach every screen while a slow screen is dropped', async () => {
  const start = await settledResidentKiB();
  const slow = await rawSocket(admin);
  slow.pause();
  const screens = await Promise.all([1, 2, 3].map(() => screen(admin)));
  const sender = screens[0].socket;
  const rounds = 100;
  const cart = 'c'.repeat(200_000);
  for (let i = 1; i <= rounds; i++) {
    await emitWithAck(sender, 'cart_updated', { table_number: i, cart }); // handled: the next may go
  }
  await waitUntil(() => screens.every((s) => relayedTables(s).length >= rounds));
  for (const s of screens) {
    assert.deepEqual(relayedTables(s), Array.from({ length: rounds }, (_, i) => i + 1));
    s.socket.disconnect();
  }
  const grown = (await settledResidentKiB()) - start;
  assert.equal(await slow.closedByServer(), true, 'the slow screen was kept');
  assert.ok(grown < FEW_MB_KIB, `resident memory grew by ${grown} KiB`);
});

test('one user\'s connected and abandoned sessions are bounded, and the waiting ones; another user still connects', async () => {
  const base = `${server.baseUrl}/socket.io/?EIO=4&transport=polling`;
  const headers = { cookie: clerk.jar.header() };
  const handshake = async () => JSON.parse((await (await fetch(base, { headers })).text()).slice(1)).sid;
  const alive = async (sid) => (await fetch(`${base}&sid=${sid}`, { method: 'POST', body: '6', headers })).status === 200;
  // 1,000 sessions that connect, read their greeting and are never heard of again,
  // in rounds of fewer than the bound, so each round's own sessions stay.
  const abandoned = [];
  for (let round = 0; round < 50; round++) {
    abandoned.push(...await Promise.all(Array.from({ length: 20 }, async () => {
      const sid = await handshake();
      assert.equal((await fetch(`${base}&sid=${sid}`, { method: 'POST', body: '40', headers })).status, 200);
      assert.match(await (await fetch(`${base}&sid=${sid}`, { headers })).text(), /^40\{"sid"/);
      return sid;
    })));
  }
  // Asked in rounds too: fetch opens a connection per request in flight, and one
  // address holding more than its share of connections is turned away.
  const inRounds = async (items, work) => {
    const out = [];
    for (let i = 0; i < items.length; i += 50) out.push(...await Promise.all(items.slice(i, i + 50).map(work)));
    return out;
  };
  const kept = (await inRounds(abandoned, alive)).filter(Boolean).length;
  assert.ok(kept <= 32, `${kept} of the abandoned sessions kept`);

  // 300 handshakes more that never connect: they do not fill the places everybody waits in.
  const waiting = await inRounds(Array.from({ length: 300 }), async () => (await fetch(base, { headers })).status);
  assert.ok(waiting.every((status) => status === 200 || status === 503), waiting.join());
  const page = await openScreen(server, admin, ['polling']);
  page.socket.disconnect();
});
