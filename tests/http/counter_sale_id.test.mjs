// A counter sale carries an id of its own (`sale_id`): sent again after its
// answer was lost (a cut connection, a server killed after the commit), or
// twice at the same moment, it is stored once and every send is answered with
// that one receipt.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { client, startServer, waitUntil } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, stockOf } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let cat;
const started = []; // every server of the test's database, the first (which drops it) first

before(async () => {
  server = await startServer();
  started.push(server);
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
});
after(async () => {
  for (const s of [...started].reverse()) await s.stop();
});

const newSaleId = () => randomBytes(12).toString('hex');
const sale = (id, name, price, saleId) => ({
  cart: [{ product_id: id, product_name: name, quantity: 1, price }],
  subtotal: price, discount_amount: 0, final_total: price, sale_id: saleId,
});
// The receipts that hold a line of `name`, by order code.
const receiptsOf = (name) => server.sql(
  'SELECT DISTINCT r.order_code AS code FROM receipt r JOIN receipt_item i ON i.receipt_id = r.id ' +
  'WHERE i.product_name = ? ORDER BY r.order_code', [name]).then((rows) => rows.map((r) => r.code));

// Sends `body` on a connection of its own and, once its receipt is stored,
// resets the connection without reading a byte of the answer: a phone that
// changed networks while the server answered.
async function sentAndCut(body, name) {
  const payload = JSON.stringify(body);
  const sock = net.connect({ host: '127.0.0.1', port: server.port });
  sock.on('error', () => {});
  sock.pause(); // nothing of the answer is ever read
  await new Promise((resolve) => sock.once('connect', resolve));
  sock.write(`POST /checkout_american HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
    `Cookie: ${admin.jar.header()}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(payload)}\r\n\r\n${payload}`);
  const stored = await waitUntil(async () => (await receiptsOf(name)).length > 0);
  sock.resetAndDestroy();
  assert.ok(stored, 'the first send was stored');
}

// Kills the server outright and starts another on its database.
async function killedAndStartedAgain() {
  server.process.kill('SIGKILL');
  await server.exited;
  server = await startServer({ database: server.db });
  started.push(server);
  admin = await signedIn(client, server);
}

describe('a sale whose answer is lost, sent again under its id', () => {
  const CASES = [
    ['the connection reset before the answer was read', async () => {}],
    ['and the server killed and started again in between', killedAndStartedAgain],
    // What the server would now refuse does not refuse the sale it already stored.
    ['and its price raised and its last units sold in between', async (product) => {
      await server.sql('UPDATE product SET selling_price = 99, stock_quantity = 0 WHERE id = ?', [product]);
    }],
  ];
  for (const [i, [name, between]] of CASES.entries()) {
    test(name, async () => {
      const productName = `Lost sale ${i}`;
      const product = await addProduct(server, cat, { name: productName, price: 12.5, stock: 10 });
      const body = sale(product, productName, 12.5, newSaleId());
      await sentAndCut(body, productName);
      const [code] = await receiptsOf(productName);
      const stockAfterFirst = await stockOf(server, product);
      assert.equal(stockAfterFirst, 9);

      await between(product);
      const again = await admin.postJson('/checkout_american', body);
      assert.equal(again.status, 200, again.text);
      assert.deepEqual(again.json(), { success: true, redirect_url: `/receipt_american/${code}` });
      assert.deepEqual(await receiptsOf(productName), [code]);
      assert.equal(await stockOf(server, product), name.includes('last units') ? 0 : stockAfterFirst);
      const [{ n: lines }] = await server.sql(
        'SELECT COUNT(*) AS n FROM receipt_item i JOIN receipt r ON r.id = i.receipt_id WHERE r.order_code = ?', [code]);
      assert.equal(lines, 1);
    });
  }
});

test('sends of one id at the same moment store one receipt, and each is answered with it', async () => {
  const cashiers = await Promise.all(Array.from({ length: 4 }, () => signedIn(client, server)));
  // The server's statements on this database still at work on the sale's writes: the
  // stock's update waiting for the held row, the id's insert waiting for the first
  // send's. (INNODB_TRX may still call a waiting transaction RUNNING.)
  const waiting = async () => (await server.sql(
    "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND COMMAND = 'Query' " +
    "AND (INFO LIKE 'INSERT IGNORE INTO counter_sale%' OR INFO LIKE 'UPDATE product%')"))[0].n;
  // Held: the product's row is locked, so the first send waits to take its
  // stock while the others come; let go: each send as it comes.
  for (const held of [true, false]) {
    const productName = `Twin sale ${held ? 'held' : 'free'}`;
    const product = await addProduct(server, cat, { name: productName, price: 8, stock: 10 });
    const body = sale(product, productName, 8, newSaleId());
    const lock = await server.db.pool.getConnection();
    try {
      if (held) {
        await lock.query('BEGIN');
        await lock.query('SELECT id FROM product WHERE id = ? FOR UPDATE', [product]);
      }
      const sent = Promise.all(cashiers.map((c) => c.postJson('/checkout_american', body)));
      if (held) {
        assert.ok(await waitUntil(async () => (await waiting()) >= cashiers.length), 'every send waits');
        await lock.query('COMMIT');
      }
      const answers = await sent;
      const codes = await receiptsOf(productName);
      assert.equal(codes.length, 1, `${productName}: ${codes}`);
      for (const res of answers) {
        assert.equal(res.status, 200, res.text);
        assert.deepEqual(res.json(), { success: true, redirect_url: `/receipt_american/${codes[0]}` });
      }
      assert.equal(await stockOf(server, product), 9);
    } finally {
      await lock.query('ROLLBACK');
      lock.release();
    }
  }
});

test('a malformed sale_id is refused and stores nothing', async () => {
  const product = await addProduct(server, cat, { name: 'Bad id sale', price: 5, stock: 10 });
  for (const id of ['short12', 'x'.repeat(65), 'has space', 'ünïcode-12', 'semi;colon1', 12345678, null, '', ['abcdefgh']]) {
    const res = await admin.postJson('/checkout_american', sale(product, 'Bad id sale', 5, id));
    assert.deepEqual([res.status, res.json()], [400, { error: 'Invalid cart data' }], JSON.stringify(id));
  }
  assert.deepEqual(await receiptsOf('Bad id sale'), []);
  assert.equal(await stockOf(server, product), 10);
  assert.deepEqual(await server.sql('SELECT sale_id FROM counter_sale WHERE receipt_id IS NULL'), []);
});
