// Anonymous readers that ask for a public file and never take a byte of it hold no
// seat a till needs. Thousands of them from eight addresses, each with a tiny receive
// buffer and three requests for the stylesheet at once, fill every seat within a
// second; from the moment they start arriving, tills on new connections from other
// addresses sign in, save a table and sell at the counter, each answered within a
// few seconds: an answer whose reader has taken nothing for 2 s gives way to them
// (dropped, its connection reset), and the listener takes the crowd as fast as it
// comes. The stylesheet's bytes are held once for all their answers, so the server's
// memory stays near its idle size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addTables, cartLines, seedCatalogue } from '../lib/pos_fixtures.mjs';
import { residentKiB, stalledReaders } from '../lib/raw_http.mjs';

const SEATS = 1024;
const ADDRESSES = Array.from({ length: 8 }, (_, i) => `127.0.0.${2 + i}`);
const PER_ADDRESS = 256; // 2,048 readers: twice the seats
const TILLS_SECONDS = 12;
// A step answered in a fraction of a second on a quiet machine; a machine with every
// core busy takes seconds. A till kept out waits for ever: before, the readers held
// every seat for a minute and each new connection was answered 503 at once.
const STEP_SECONDS = 15;
// What one seat of the crowd may leave in the server beside the bytes of the file,
// which are shared: its connection's buffers and bookkeeping, and what the thousands
// reset and opened again leave with the allocator (about 80 KiB a seat measured).
// A copy of the 232 KB file for each answer was about 240 KiB a seat.
const KIB_PER_SEAT = 128;

let server;
let item;

before(async () => {
  server = await startServer({ env: { POS_MAX_CONNECTIONS: String(SEATS) } });
  item = await addProduct(server, await seedCatalogue(server), { name: 'Flood tea', price: 5, stock: 1000 });
  await addTables(server, [7]);
});
after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One step of a till on a new connection: a busy answer (503) is tried again, as the
// page says to, until its answer comes; resolves to { res, seconds, busy }.
async function step(send) {
  const started = Date.now();
  let busy = 0;
  for (;;) {
    const res = await send();
    if (res.status !== 503) return { res, seconds: (Date.now() - started) / 1000, busy };
    busy++;
    if (Date.now() - started > STEP_SECONDS * 1000) return { res, seconds: (Date.now() - started) / 1000, busy };
    await sleep(250);
  }
}

test('readers that take nothing on every seat: tills on new connections sign in, save and sell within seconds', async () => {
  const residentMiB = () => residentKiB(server.process.pid) / 1024;
  const idle = residentMiB();
  let peak = idle;
  const flood = stalledReaders(server.port, ADDRESSES, PER_ADDRESS, {
    onLine: () => { peak = Math.max(peak, residentMiB()); },
  });
  const rounds = [];
  try {
    const started = Date.now();
    for (let i = 1; Date.now() - started < TILLS_SECONDS * 1000; i++) {
      const till = client(server, { from: `127.0.1.${i}` });
      const at = (Date.now() - started) / 1000;
      const signIn = await step(() => till.login('admin', 'admin-test-pass'));
      const save = await step(() => till.postJson('/save_cart/7', { cart: [{ product_name: 'Flood tea', quantity: i }] }));
      const sale = await step(() => till.postJson('/checkout_american', {
        cart: [{ product_id: item, product_name: 'Flood tea', quantity: 1, price: 5 }],
        subtotal: 5, discount_amount: 0, final_total: 5,
      }));
      rounds.push({ at, signIn, save, sale });
      await sleep(200);
    }
  } finally {
    await flood.stop();
  }
  const report = rounds.map((r) => `${r.at.toFixed(1)} s: ` + ['signIn', 'save', 'sale']
    .map((k) => `${r[k].res.status} in ${r[k].seconds.toFixed(1)} s${r[k].busy ? ` (${r[k].busy} busy)` : ''}`)
    .join(', ')).join('\n');
  const last = flood.last();
  // The readers did fill the seats: more of them connected than there are seats.
  assert.ok(last.connects > SEATS, `${last.connects} readers connected`);
  assert.ok(rounds.length >= 3, report);
  for (const r of rounds) {
    assert.equal(r.signIn.res.status, 302, report);
    assert.equal(r.save.res.status, 200, report);
    assert.equal(r.sale.res.status, 200, report);
    for (const k of ['signIn', 'save', 'sale']) assert.ok(r[k].seconds <= STEP_SECONDS, report);
  }
  // Every sale and the last save are stored.
  const [{ n }] = await server.sql("SELECT COUNT(*) AS n FROM receipt WHERE service_type = 'american'");
  assert.equal(n, rounds.length);
  assert.deepEqual((await cartLines(server, 7)).map((l) => l.quantity), [rounds.length]);
  const bound = idle + 32 + (SEATS * KIB_PER_SEAT) / 1024;
  assert.ok(peak < bound, `the server held ${peak.toFixed(0)} MiB at its peak (idle ${idle.toFixed(0)} MiB), over ${bound.toFixed(0)} MiB`);
});
