// One account's requests never hold every worker: a waiter flooding table saves
// that each keep a worker busy (the tables' cart locks are held, so every save waits
// on its lock) has a quarter of the workers at most, from any number of addresses,
// while another user's save and the sign-in page are answered; and the saves still
// waiting for a worker when their connections close are never run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import mysql from 'mysql2/promise';
import { client, startServer, testDbSettings, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

const WORKERS = 64;
const SHARE = WORKERS / 4; // the default share of one client
const CONNECTIONS = 96;
const ADDRESSES = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];

let server;
let admin;
let flooder;

before(async () => {
  server = await startServer({ env: { POS_WORKERS: String(WORKERS) } });
  admin = await signedIn(client, server);
  const catalogue = await seedCatalogue(server);
  await addProduct(server, catalogue, { name: 'Flood tea', price: 5, stock: 100000 });
  flooder = await userWithFlags(client, server, admin, 'flooder', ['can_access_tables_section']);
});

after(() => server?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const lockName = (table) => `MD5(CONCAT(DATABASE(), ':', 'cart:${table}'))`;

// The cart locks of `tables`, held by a connection of the test's own (as a save in
// progress holds its table's) until `release()`.
async function holdCartLocks(tables) {
  const conn = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  for (const t of tables) {
    const [[got]] = await conn.query(`SELECT GET_LOCK(${lockName(t)}, 0) AS g`);
    assert.equal(got.g, 1, `lock of table ${t}`);
  }
  return {
    async release() {
      await conn.query('SELECT RELEASE_ALL_LOCKS()');
      await conn.end();
    },
  };
}

// One kept-alive connection per table, spread over ADDRESSES, each posting the
// flooder's save of its own table; `close()` drops them all.
function floodSaves(tables) {
  const sockets = tables.map((table, i) => {
    const body = JSON.stringify({ cart: [{ product_name: 'Flood tea', quantity: 1 }] });
    const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: ADDRESSES[i % ADDRESSES.length] });
    sock.on('error', () => {});
    sock.on('connect', () => sock.write(
      `POST /save_cart/${table} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nCookie: ${flooder.jar.header()}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    return sock;
  });
  return { close: () => sockets.forEach((s) => s.destroy()) };
}

// Statements of the server waiting for a table's cart lock: the flood's saves in work.
async function savesOnLocks() {
  const [{ n }] = await server.sql(
    "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'SELECT GET_LOCK%cart:%'",
    [server.dbName]);
  return Number(n);
}

async function tablesWithLines(tables) {
  const [{ n }] = await server.sql(
    'SELECT COUNT(DISTINCT table_number) AS n FROM cart_item WHERE table_number BETWEEN ? AND ?',
    [tables[0], tables.at(-1)]);
  return Number(n);
}

// The flooder's CONNECTIONS saves of tables from `first` on, each waiting on its lock
// once a worker takes it; resolves when every save has reached the server.
async function heldFlood(first) {
  const tables = Array.from({ length: CONNECTIONS }, (_, i) => first + i);
  const locks = await holdCartLocks(tables);
  const flood = floodSaves(tables);
  assert.ok(await waitUntil(async () => (await savesOnLocks()) >= SHARE), 'the saves reach the workers');
  await sleep(1000);
  return { tables, close: flood.close, release: locks.release };
}

test(`${CONNECTIONS} saves of one account from ${ADDRESSES.length} addresses hold ${SHARE} workers; ` +
  'another user saves and the sign-in page opens', async () => {
  const flood = await heldFlood(100);
  try {
    let most = 0;
    for (let i = 0; i < 10; i++) {
      most = Math.max(most, await savesOnLocks());
      await sleep(100);
    }
    assert.equal(most, SHARE, 'the account\'s saves in work');

    const till = client(server, { from: '127.0.0.9' });
    const page = await withinSeconds(till.get('/login'), 15, 'the sign-in page');
    assert.equal(page.status, 200);
    // The flooder's own address, without a session, is another client.
    const sameAddress = await withinSeconds(client(server, { from: ADDRESSES[0] }).get('/login'), 15,
      'the sign-in page from the flood\'s address');
    assert.equal(sameAddress.status, 200);
    const saved = await withinSeconds(admin.postJson('/save_cart/3', { cart: [{ product_name: 'Flood tea', quantity: 2 }] }),
      15, 'another user\'s save');
    assert.equal(saved.status, 200, saved.text);
  } finally {
    flood.close();
    await flood.release();
  }
});

test('saves whose connections closed while they waited for a worker are never run', async () => {
  const flood = await heldFlood(300);
  flood.close();
  // The server sees the connections close at once; a busy machine gets some more time.
  await sleep(2000);
  await flood.release();
  // The saves in work when their clients left finish and store; those waiting are dropped.
  assert.ok(await waitUntil(async () => (await tablesWithLines(flood.tables)) >= SHARE), 'the saves in work finish');
  await sleep(1500);
  assert.equal(await tablesWithLines(flood.tables), SHARE);
});
