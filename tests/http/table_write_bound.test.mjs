// A write of a table stores nothing later than its bound after it arrived:
// saves held past it on a stock row, and a save that waited for a thread until
// past it, are refused and leave the tables and the stock as they were.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import mysql from 'mysql2/promise';
import { client, startServer, testDbSettings } from '../lib/harness.mjs';
import { addProduct, cartLines, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';

const BOUND_S = 30; // the server's bound of a table's write, from its arrival

let server;
let cat;
let waiter;

before(async () => {
  // Two requests of one client run at once; its others wait for a thread.
  server = await startServer({ env: { POS_WORKERS_PER_CLIENT: '2' } });
  cat = await seedCatalogue(server);
  waiter = await signedIn(client, server);
});
after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('saves that cannot commit within the bound, held on a row or waiting for a thread, are refused and store nothing', async () => {
  const held = await addProduct(server, cat, { name: 'Held tea', stock: 10 });
  const free = await addProduct(server, cat, { name: 'Free tea', stock: 10 });
  // Another sale holding the held tea's stock row, uncommitted.
  const conn = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  const started = Date.now();
  let answers;
  try {
    await conn.query('START TRANSACTION');
    await conn.query('SELECT id FROM product WHERE id = ? FOR UPDATE', [held]);
    // Both of the client's threads wait on the row, each holding its table's lock...
    const blocked = [3, 4].map((t) => waiter.postJson(`/save_cart/${t}`, { cart: [{ product_name: 'Held tea', quantity: 1 }] }));
    await sleep(1000);
    // ...and a save of a free table waits for one of them.
    const queued = waiter.postJson('/save_cart/2', { cart: [{ product_name: 'Free tea', quantity: 1 }] });
    await sleep(started + (BOUND_S + 5) * 1000 - Date.now());
    await conn.query('ROLLBACK');
    answers = await Promise.all([...blocked, queued]);
  } finally {
    await conn.end();
  }
  for (const [i, res] of answers.entries()) {
    assert.equal(res.status, 500, `${i}: ${res.text}`);
    assert.match(res.json().error, /^Table [234] is busy, try again$/);
  }
  for (const t of [2, 3, 4]) assert.deepEqual(await cartLines(server, t), [], `table ${t}`);
  assert.equal(await stockOf(server, held), 10);
  assert.equal(await stockOf(server, free), 10);
  // Nothing holds the tables now: a save is stored at once.
  const res = await waiter.postJson('/save_cart/2', { cart: [{ product_name: 'Free tea', quantity: 1 }] });
  assert.equal(res.status, 200, res.text);
  assert.equal(await stockOf(server, free), 9);
});
