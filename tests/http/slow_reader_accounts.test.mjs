// Back-office answers that wait for slow readers hold neither the back office's
// threads, nor the server's memory, nor its connection seats. Two accounts without a
// flag reading the purchases at 24 KB a second leave another account's report page
// answered at once, and every one of their answers arrives whole. Readers three times
// the threads all get their answers made, each waiting in a temporary file with about
// 1 MiB of memory, the files deleted when the readers go. One account's requests past
// its share wait in a queue of 64, the rest are answered 429 at once; when its readers
// and requests, or requests waiting for the workers, fill every seat, a new connection
// from elsewhere is served and a waiting request gives way to it (503, Retry-After).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { client, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { addProduct, cartLines, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { seedPurchases } from '../lib/purchase_fixtures.mjs';
import { heldRequests, residentKiB, slowReader } from '../lib/raw_http.mjs';
import { deletedFilesUnder, openConnectionsOn } from '../lib/server_state.mjs';
import { holdTable, waitingOnTableLocks } from '../lib/table_locks.mjs';

const PURCHASES = 20_000; // the purchases page is about 18 MB, /api/purchases about 3 MB
const THREADS = 16; // the back office's
const SHARE = THREADS / 2; // one account's answers being made or waiting for their readers
const QUEUE = 64; // one account's back-office requests waiting for its share
// Bytes a second: above the 16 KiB a second below which a reader falls behind, and
// the purchases page takes 12 minutes at it, /api/purchases 2.
const PACE = 24_000;
const SEATS = 1024;

let server;
let spool; // the server's TMPDIR
const plain = []; // accounts without a flag: the purchases need none
let reporter;
let queuer;
let flooder;

before(async () => {
  spool = mkdtempSync(path.join(os.tmpdir(), 'pos-answers-'));
  server = await startServer({
    env: { TMPDIR: spool, POS_BACK_OFFICE_WORKERS: String(THREADS), POS_MAX_CONNECTIONS: String(SEATS) },
  });
  const admin = await signedIn(client, server);
  const catalogue = await seedCatalogue(server);
  await addProduct(server, catalogue, { name: 'Seat tea', price: 5, stock: 1000 });
  await seedPurchases(server, PURCHASES, catalogue);
  for (let i = 0; i < 6; i++) plain.push(await userWithFlags(client, server, admin, `reader${i}`, []));
  reporter = await userWithFlags(client, server, admin, 'reporter', ['can_view_reports']);
  queuer = await userWithFlags(client, server, admin, 'queuer', []);
  flooder = await userWithFlags(client, server, admin, 'flooder', []);
  await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
});

after(async () => {
  await server?.stop();
  if (spool) rmSync(spool, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const residentMiB = () => residentKiB(server.process.pid) / 1024;
const spooled = () => deletedFilesUnder(server.process.pid, spool);

// `count` readers of `urlPath` for each account, each on a connection of its own.
const readersOf = (accounts, count, urlPath, options = {}) => accounts.flatMap((account) =>
  Array.from({ length: count }, () => slowReader(server.port, urlPath, { cookie: account.jar.header(), ...options })));
const drop = (readers) => readers.forEach((r) => r.socket.destroy());

function assertWhole(answer) {
  assert.equal(answer.status, 200);
  assert.ok(answer.whole, `${answer.body.length} of ${answer.headers['content-length']} bytes ` +
    `(${answer.error?.code ?? 'closed'})`);
}

// Every purchase in /api/purchases, the newest first.
function assertEveryPurchase(answer) {
  assertWhole(answer);
  const rows = JSON.parse(answer.body.toString('utf8'));
  assert.equal(rows.length, PURCHASES);
  assert.ok(rows.every((row, i) => i === 0 || row.id < rows[i - 1].id), 'not the newest first');
  assert.deepEqual([rows[0].invoice_number, rows.at(-1).invoice_number],
    [`INV-${String(PURCHASES - 1).padStart(6, '0')}`, 'INV-000000']);
}

const hasRetryAfter = (headers) => /^\d+$/.test(headers['retry-after'] ?? '') ||
  !Number.isNaN(Date.parse(headers['retry-after']));

test(`two accounts without a flag reading /api/purchases ${SHARE} times each at ${PACE} B/s: another ` +
  "account's report page is answered meanwhile, and all their answers arrive whole", async () => {
  const readers = readersOf(plain.slice(0, 2), SHARE, '/api/purchases', { bytesPerSecond: PACE });
  try {
    await withinSeconds(Promise.all(readers.map((r) => r.head)), 60, "the readers' answers");
    const report = await withinSeconds(reporter.get('/reports/return-products'), 30, "another account's report page");
    assert.equal(report.status, 200);
    for (const answer of await Promise.all(readers.map((r) => r.done))) assertEveryPurchase(answer);
  } finally {
    drop(readers);
  }
});

test(`${6 * SHARE} readers of the purchases page taking it slowly, three times the threads: every answer is ` +
  'made, waits in a temporary file with about 1 MiB of memory, and the files go with the readers', async () => {
  // Made on every thread at once and read in full first, so that what making the
  // pages leaves with the allocator counts as idle.
  const warm = readersOf(plain.slice(0, 2), SHARE, '/list_purchases');
  for (const answer of await Promise.all(warm.map((r) => r.done))) assertWhole(answer);
  const idle = residentMiB();
  const readers = readersOf(plain, SHARE, '/list_purchases', { bytesPerSecond: PACE });
  let begun = 0;
  for (const r of readers) r.head.then((h) => h.status === 200 && begun++);
  try {
    await waitUntil(() => begun === readers.length, { ceilingMs: 180_000 });
    assert.equal(begun, readers.length, `answers begun within 3 minutes; ${residentMiB().toFixed(0)} MiB ` +
      `resident, ${idle.toFixed(0)} MiB idle`);

    const bound = idle + readers.length * 1.5 + 64;
    let resident;
    await waitUntil(() => (resident = residentMiB()) <= bound, { ceilingMs: 20_000 });
    assert.ok(resident <= bound, `${resident.toFixed(0)} MiB resident with ${readers.length} answers waiting, ` +
      `${idle.toFixed(0)} MiB idle`);

    const length = Number((await readers[0].head).headers['content-length']);
    let files = [];
    await waitUntil(() => (files = spooled()).length === readers.length && files.every((f) => f.size > length / 2));
    assert.equal(files.length, readers.length, 'temporary files of the answers');
    assert.ok(files.every((f) => f.size > length / 2), `sizes ${files.map((f) => f.size)} of ${length}-byte answers`);
  } finally {
    drop(readers);
  }
  assert.ok(await waitUntil(() => spooled().length === 0), `${spooled().length} temporary files left`);
});

test(`one account's back-office requests past its share and a queue of ${QUEUE} are answered 429 with ` +
  'Retry-After at once; the queue is served once the share is free', async () => {
  const holding = readersOf([queuer], SHARE, '/list_purchases', { bytesPerSecond: PACE });
  const more = [];
  try {
    await withinSeconds(Promise.all(holding.map((r) => r.head)), 60, 'the answers holding the share');
    const PAST = 36;
    more.push(...readersOf([queuer], QUEUE + PAST, '/api/purchases'));
    const heads = [];
    for (const r of more) r.head.then((h) => heads.push(h));
    await waitUntil(() => heads.length >= PAST);
    await sleep(2000); // the queued ones stay unanswered
    assert.deepEqual(heads.map((h) => h.status), Array(PAST).fill(429));
    assert.ok(heads.every((h) => hasRetryAfter(h.headers)), JSON.stringify(heads.map((h) => h.headers)));

    drop(holding);
    const answers = await withinSeconds(Promise.all(more.map((r) => r.done)), 120, 'the queued requests');
    const queued = answers.filter((a) => a.status !== 429);
    assert.equal(queued.length, QUEUE);
    for (const answer of queued) assertEveryPurchase(answer);
  } finally {
    drop(holding);
    drop(more);
  }
});

test(`one account's readers holding its share and ${SEATS + 76} more of its back-office requests, from four ` +
  'addresses: a till signs in and saves a table on new connections', async () => {
  const holding = readersOf([flooder], SHARE, '/list_purchases', { bytesPerSecond: PACE });
  const floods = [];
  try {
    await withinSeconds(Promise.all(holding.map((r) => r.head)), 60, 'the answers holding the share');
    const request = `GET /api/purchases HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `Cookie: ${flooder.jar.header()}\r\n\r\n`;
    for (const from of ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']) {
      floods.push(heldRequests(server.port, Array((SEATS + 76) / 4).fill(request), { from }));
    }
    await Promise.all(floods.map((f) => f.connected));
    await sleep(1000);
    for (let i = 1; i <= 3; i++) {
      const till = client(server, { from: '127.0.0.9' });
      const signIn = await withinSeconds(till.login('waiter', 'pw-waiter'), 30, `sign-in ${i}`);
      assert.equal(signIn.status, 302, `sign-in ${i}`);
      const saved = await withinSeconds(till.postJson(`/save_cart/${20 + i}`,
        { cart: [{ product_name: 'Seat tea', quantity: i }] }), 30, `save ${i}`);
      assert.equal(saved.status, 200, `save ${i}: ${saved.text}`);
      assert.deepEqual((await cartLines(server, 20 + i)).map((l) => Number(l.quantity)), [i]);
    }
  } finally {
    floods.forEach((f) => f.close());
    drop(holding);
  }
});

describe('requests waiting for the workers on every seat', () => {
  const ALL = 64;
  const WORKERS = 8;
  const WORKER_SHARE = WORKERS / 4; // one account's requests on the workers at once
  const NEIGHBOUR = 4;
  let busy;
  let flooding;
  let neighbour;

  before(async () => {
    busy = await startServer({ env: { POS_WORKERS: String(WORKERS), POS_MAX_CONNECTIONS: String(ALL) } });
    // Connections of its own for each request, closed after it: no seat stays taken.
    const local = (s) => client(s, { from: '127.0.0.1' });
    const admin = await signedIn(local, busy);
    const catalogue = await seedCatalogue(busy);
    await addProduct(busy, catalogue, { name: 'Lock tea', price: 5, stock: 1000 });
    flooding = await userWithFlags(local, busy, admin, 'flooder', ['can_access_tables_section']);
    neighbour = await userWithFlags(local, busy, admin, 'neighbour', ['can_access_tables_section']);
    await userWithFlags(local, busy, admin, 'till', ['can_access_tables_section']);
  });

  after(() => busy?.stop());

  // The saves that run wait on the cart lines, which the test holds locked.
  const waitingOnCartLines = () => waitingOnTableLocks(busy);

  const save = (account, table) => {
    const body = JSON.stringify({ cart: [{ product_name: 'Lock tea', quantity: 1 }] });
    return `POST /save_cart/${table} HTTP/1.1\r\nHost: 127.0.0.1:${busy.port}\r\nCookie: ${account.jar.header()}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  };

  test("one account's saves held on a lock fill every seat: a sign-in from another address is served, a waiting " +
    'save of that account gives way with 503 and Retry-After, and no save that was running is cut', async () => {
    assert.ok(await waitUntil(() => openConnectionsOn(busy.port) === 0), 'connections of the set-up still open');
    const lock = await holdTable(busy, 'cart_item');
    const held = [];
    try {
      let near;
      let flood;
      try {
        near = heldRequests(busy.port, Array.from({ length: NEIGHBOUR }, (_, i) => save(neighbour, 200 + i)),
          { from: '127.0.0.4' });
        held.push(near);
        assert.ok(await waitUntil(async () => (await waitingOnCartLines()) === WORKER_SHARE), "the neighbour's saves");
        const each = (ALL - NEIGHBOUR) / 2;
        const floods = ['127.0.0.2', '127.0.0.3'].map((from, a) => heldRequests(busy.port,
          Array.from({ length: each }, (_, i) => save(flooding, 100 + a * each + i)), { from }));
        held.push(...floods);
        await Promise.all(floods.map((f) => f.connected));
        flood = floods.flatMap((f) => f.outcomes);
        assert.ok(await waitUntil(async () => (await waitingOnCartLines()) === 2 * WORKER_SHARE &&
          openConnectionsOn(busy.port) === ALL), 'every seat taken, each account running its share');

        const signIn = await withinSeconds(client(busy, { from: '127.0.0.9' }).login('till', 'pw-till'), 30,
          'the sign-in on a new connection');
        assert.equal(signIn.status, 302);
        assert.ok(await waitUntil(() => flood.some((o) => o.status === 503)), 'no waiting save gave way');
        const gaveWay = flood.filter((o) => o.status === 503);
        assert.ok(gaveWay.every((o) => hasRetryAfter(o.headers)), JSON.stringify(gaveWay.map((o) => o.headers)));
        assert.ok(await waitUntil(() => gaveWay.every((o) => o.closed)), 'a connection that gave way stayed open');
      } finally {
        await lock.release();
      }
      const outcomes = held.flatMap((h) => h.outcomes);
      await waitUntil(() => outcomes.every((o) => o.status || o.closed), { ceilingMs: 60_000 });
      assert.deepEqual(near.outcomes.map((o) => o.status), Array(NEIGHBOUR).fill(200), "the neighbour's saves");
      // Stored, or given way; none closed or reset without an answer.
      assert.deepEqual(flood.filter((o) => o.status !== 200 && o.status !== 503), [], 'saves ended otherwise');
      const saved = flood.filter((o) => o.status === 200).length;
      assert.ok(saved >= WORKER_SHARE, `${saved} saves answered`);
      // Each save answered 200 stored its table, and no other did: the running ones ended as usual.
      const [{ n: tables }] = await busy.sql('SELECT COUNT(DISTINCT table_number) AS n FROM cart_item');
      assert.equal(Number(tables), saved + NEIGHBOUR);
    } finally {
      held.forEach((h) => h.close());
    }
  });
});
